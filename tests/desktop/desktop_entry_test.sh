#!/usr/bin/env bash
# The desktop entry and icon of the picker: desktop-file-validate passes
# without a word, the entry is named after the application id that the
# picker's windows carry (so docks, task switchers and Plasma's shortcut
# settings find it), stays out of menus (NoDisplay), starts quillet and names
# the icon; the icon is an SVG that GDK's own loader draws at the sizes of a
# dock and a task switcher, and the drawing is not blank.
#
# Usage: desktop_entry_test.sh SOURCE_DIR ICON_PROBE
# (ICON_PROBE: the test's icon_probe, which draws the icon through gdk-pixbuf.)
set -euo pipefail
source_dir=$(cd "$1" && pwd)
icon_probe=${2:?usage: desktop_entry_test.sh SOURCE_DIR ICON_PROBE}
app_id=$(sed -n 's/.*application_id = "\([^"]*\)".*/\1/p' "$source_dir/quillet/src/core/application_id.hpp")
[ -n "$app_id" ] || { echo "no application id in application_id.hpp" >&2; exit 1; }
entry=$source_dir/data/$app_id.desktop
icon=$source_dir/data/$app_id.svg

work=$(mktemp -d /tmp/qdesk.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

[ -f "$entry" ] || { echo "no desktop entry $entry for the application id $app_id" >&2; exit 1; }
if ! desktop-file-validate "$entry" >"$work/validate" 2>&1; then
    fail "desktop-file-validate refuses the entry: $(cat "$work/validate")"
fi
[ -s "$work/validate" ] && fail "desktop-file-validate has remarks: $(cat "$work/validate")"

value() { sed -n "/^\[Desktop Entry\]/,/^\[/s/^$1=//p" "$entry"; }
[ "$(value Type)" = Application ] || fail "Type is $(value Type)"
[ "$(value NoDisplay)" = true ] || fail "NoDisplay is '$(value NoDisplay)', not true"
[ "$(value Icon)" = "$app_id" ] || fail "Icon is '$(value Icon)', not $app_id"
[ "$(value Exec)" = quillet ] || fail "Exec is '$(value Exec)'"
[ "$(value Terminal)" = false ] || fail "Terminal is '$(value Terminal)'"

for size in 32 128; do
    "$icon_probe" "$icon" "$size" "$work/icon-$size.png" || fail "GDK cannot draw the icon at $size px"
    [ -s "$work/icon-$size.png" ] || continue
    read -r width height spread < <(/usr/bin/convert "$work/icon-$size.png" -format '%w %h %[fx:standard_deviation]\n' info:)
    [ "$width" = "$size" ] && [ "$height" = "$size" ] || fail "the icon drawn at $size px is ${width}x$height"
    awk -v s="$spread" 'BEGIN { exit !(s > 0.1) }' || fail "the icon drawn at $size px is blank (deviation $spread)"
done

[ "$failures" -eq 0 ] || exit 1
echo "desktop entry: $app_id.desktop validates, NoDisplay, icon $app_id drawn at 32 and 128 px"
