# Debian's hardening flags for the release builds (RelWithDebInfo, Release):
# what `DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags` gives on
# Debian 12, apart from its optimisation and debug flags, which the build
# type sets: source fortification (-D_FORTIFY_SOURCE=2, which needs -O1 or
# more), the strong stack protector, format-string checks, and a read-only
# relocation table bound at start (relro, bind-now). Debian's GCC makes
# position-independent executables by default.
#
# Not for the sanitizer or fuzz builds: AddressSanitizer replaces the
# fortified functions and checks more than they do.
option(HARDEN "Build release configurations with Debian's hardening flags" ON)

if(HARDEN AND NOT SANITIZE AND NOT BUILD_FUZZERS)
  set(release_configs $<CONFIG:Release,RelWithDebInfo>)
  add_compile_definitions($<${release_configs}:_FORTIFY_SOURCE=2>)
  add_compile_options($<${release_configs}:-fstack-protector-strong>
                      $<${release_configs}:-Wformat>
                      $<${release_configs}:-Werror=format-security>)
  add_link_options($<${release_configs}:LINKER:-z,relro> $<${release_configs}:LINKER:-z,now>)
endif()
