#include "picker_window.hpp"

#include <gtkmm.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "application_id.hpp"
#include "error_window.hpp"
#include "log.hpp"
#include "user_message.hpp"

// The list's model: only a row count. Row widgets exist only for the rows
// in view, and their markup is made when a row is bound, so a redraw costs
// the ranking and not one widget per entry.
struct QuilletRows {
    GObject parent_instance;
    guint count;
};
struct QuilletRowsClass {
    GObjectClass parent_class;
};

namespace {

GType quillet_rows_item_type(GListModel*) {
    return G_TYPE_OBJECT;
}
guint quillet_rows_n_items(GListModel* model) {
    return reinterpret_cast<QuilletRows*>(model)->count;
}
gpointer quillet_rows_item(GListModel* model, guint position) {
    if (position >= reinterpret_cast<QuilletRows*>(model)->count) return nullptr;
    return g_object_new(G_TYPE_OBJECT, nullptr);
}
void quillet_rows_list_model_init(gpointer iface, gpointer) {
    auto* list_model = static_cast<GListModelInterface*>(iface);
    list_model->get_item_type = quillet_rows_item_type;
    list_model->get_n_items = quillet_rows_n_items;
    list_model->get_item = quillet_rows_item;
}
void quillet_rows_class_init(gpointer, gpointer) {}
void quillet_rows_init(GTypeInstance* instance, gpointer) {
    reinterpret_cast<QuilletRows*>(instance)->count = 0;
}

GType quillet_rows_get_type() {
    static const GType type = [] {
        const GType registered = g_type_register_static_simple(
            G_TYPE_OBJECT, "QuilletRows", static_cast<guint>(sizeof(QuilletRowsClass)),
            quillet_rows_class_init, static_cast<guint>(sizeof(QuilletRows)), quillet_rows_init,
            GTypeFlags{});
        const GInterfaceInfo list_model{quillet_rows_list_model_init, nullptr, nullptr};
        g_type_add_interface_static(registered, G_TYPE_LIST_MODEL, &list_model);
        return registered;
    }();
    return type;
}

}  // namespace

namespace quillet {

namespace {

using ResultSlot = std::shared_ptr<std::optional<PickerResult>>;

class PickerWindow : public Gtk::ApplicationWindow {
public:
    PickerWindow(const Glib::RefPtr<Gtk::Application>& app, ResultSlot slot, PickerDecryptors decryptors,
                 const PickerProbe& probe, std::optional<ItemChoice> enter_item, const PickerContext& context)
        : store_root_(store_root()),
          recent_dir_(context.recent_dir),
          app_(app),
          slot_(std::move(slot)),
          decryptors_(std::move(decryptors)),
          enter_item_(std::move(enter_item)),
          rows_(static_cast<QuilletRows*>(g_object_new(quillet_rows_get_type(), nullptr))),
          selection_(Glib::wrap(gtk_single_selection_new(G_LIST_MODEL(g_object_ref(rows_))))),
          factory_(Gtk::SignalListItemFactory::create()),
          box_(Gtk::Orientation::VERTICAL, 8),
          list_(selection_, factory_) {
        auto [sender, receiver] = make_index_channel();
        receiver_ = std::move(receiver);
        // The window's words and the recent picks rank the entries as they
        // arrive.
        picker_.window = WindowMatcher(context.window);
        log::get("quillet")->debug("window words: class of {} bytes, title of {} bytes, {} deciding",
                                   context.window.window_class.size(), context.window.title.size(),
                                   picker_.window.words().size());
        if (recent_dir_) {
            auto loaded = RecentPicks::load(*recent_dir_, today_utc());
            if (loaded) {
                picker_.recent = std::move(*loaded);
            } else {
                std::fprintf(stderr, "quillet: ignoring the record of recent picks: %s\n", loaded.error().c_str());
            }
        }

        set_application(app);
        use_application_id(*this);
        // The icon of the desktop entry named after the application id.
        set_icon_name(application_id);
        set_title("Pass picker");
        set_default_size(440, 320);

        box_.set_margin_start(12);
        box_.set_margin_end(12);
        box_.set_margin_top(12);
        box_.set_margin_bottom(12);
        search_.set_placeholder_text(search_placeholder(items_));
        status_.set_text(status_text(false, false, 0));
        status_.set_xalign(0);
        // A long text wraps instead of widening the window.
        status_.set_wrap(true);
        status_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
        scrolled_.set_vexpand(true);
        empty_note_.set_wrap(true);
        empty_note_.set_wrap_mode(Pango::WrapMode::WORD_CHAR);
        empty_note_.set_justify(Gtk::Justification::CENTER);
        empty_note_.set_valign(Gtk::Align::CENTER);
        empty_note_.set_margin_start(12);
        empty_note_.set_margin_end(12);
        empty_note_.set_can_target(false);
        empty_note_.set_visible(false);
        selection_->set_autoselect(false);
        selection_->set_can_unselect(true);
        selection_->set_selected(GTK_INVALID_LIST_POSITION);
        // The highlight's colour follows the row's selection.
        selection_->signal_selection_changed().connect([this](guint, guint) {
            for (const auto& item : bound_) bind_row(item);
        });
        factory_signals_[0] = factory_->signal_setup().connect(
            [this](const Glib::RefPtr<Gtk::ListItem>& item) { setup_row(item); });
        factory_signals_[1] =
            factory_->signal_bind().connect([this](const Glib::RefPtr<Gtk::ListItem>& item) {
                bound_.push_back(item);
                bind_row(item);
            });
        factory_signals_[2] = factory_->signal_unbind().connect(
            [this](const Glib::RefPtr<Gtk::ListItem>& item) { std::erase(bound_, item); });
        scrolled_.set_child(list_);
        draw_selection_as_focused();
        // The list's empty area says why there is nothing to list when there
        // is no store at all.
        list_area_.set_child(scrolled_);
        list_area_.add_overlay(empty_note_);
        list_area_.set_vexpand(true);
        box_.append(search_);
        box_.append(status_);
        box_.append(list_area_);
        set_child(box_);

        search_.signal_changed().connect([this] { redraw(); });
        search_.signal_activate().connect([this] { dismiss(false); });
        list_.signal_activate().connect([this](guint) { dismiss(false); });
        auto keys = Gtk::EventControllerKey::create();
        keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
        keys->signal_key_pressed().connect(
            [this](guint keyval, guint, Gdk::ModifierType state) { return on_key(keyval, state); }, false);
        add_controller(keys);

        if (const auto problem = store_problem(store_root_)) {
            const std::string text = store_problem_text(*problem, store_root_);
            write_user_message(text);
            empty_note_.set_text(text);
            empty_note_.set_visible(true);
        }

        present();
        search_.grab_focus();
        if (probe.on_shown) probe.on_shown(*this, search_, status_, list_);

        if (spawn_indexing_thread(store_root_, std::move(sender)) == ThreadStart::Failed) {
            write_user_message("failed to spawn thread");
            std::_Exit(1);
        }
        index_ready_.connect([this] { drain_index(); });
        receiver_.set_wake([ready = &index_ready_] { ready->emit(); });
        // Batches sent before the wake-up call was set are taken at once.
        drain_index();
    }

    ~PickerWindow() override {
        // First, so that the indexing thread can no longer wake a dispatcher
        // that is about to go.
        receiver_.disconnect();
        close_.disconnect();
        // The list may tear its rows down after this object's members are
        // gone; its factory must not reach them then.
        for (auto& connection : factory_signals_) connection.disconnect();
        bound_.clear();
        g_object_unref(rows_);
    }

    PickerWindow(const PickerWindow&) = delete;
    PickerWindow& operator=(const PickerWindow&) = delete;

private:
    // Runs on the main loop when the indexing thread has sent something:
    // takes every batch queued so far and redraws once.
    void drain_index() {
        std::optional<IndexMessage> message = receiver_.try_receive();
        if (!message) return;
        do {
            picker_.apply(std::move(*message));
            message = receiver_.try_receive();
        } while (message);
        // The entries are redrawn when the item list goes.
        if (!items_) redraw();
    }

    // Every redraw re-ranks all entries. The list holds row widgets only
    // for the rows in view: those keep their widgets and get the new markup,
    // and only a change in the number of rows goes through the model. What
    // is shown is the same as rebuilding every row.
    void redraw() {
        query_ = search_.get_text().raw();
        std::size_t rows = 0;
        if (items_) {
            items_->filter(query_);
            rows = items_->shown.size();
        } else {
            picker_.rerank(query_);
            rows = picker_.ranked.size();
        }
        const guint before = rows_->count;
        const auto after = static_cast<guint>(rows);
        rows_->count = after;
        if (after != before) {
            const guint common = std::min(before, after);
            g_list_model_items_changed(G_LIST_MODEL(rows_), common, before - common, after - common);
        }
        const std::optional<std::size_t> selected = row_after_redraw(rows);
        selection_->set_selected(selected ? static_cast<guint>(*selected) : GTK_INVALID_LIST_POSITION);
        for (const auto& item : bound_) bind_row(item);
        scrolled_.get_vadjustment()->set_value(0);
        status_.set_text(status_line());
        search_.set_placeholder_text(search_placeholder(items_));
    }

    std::string status_line() const {
        if (items_) return items_->status();
        if (enter_item_) return status_with_item_hint(picker_.status(), *enter_item_);
        return status_with_tab_hint(picker_);
    }

    // The keyboard focus stays in the search field, so the list never has
    // it. GTK up to 4.14 draws the selected row in the selection's colours
    // all the same; later versions draw a list without focus with a grey
    // selection and the list's own text colour, which makes the row Enter
    // takes hard to see and the highlight tone below wrong. The theme's own
    // selection colours, set for the row, draw it alike on every GTK.
    void draw_selection_as_focused() {
        static constexpr const char* rule =
            "listview.quillet-rows > row:selected {"
            " background-color: @theme_selected_bg_color; color: @theme_selected_fg_color; }";
        GtkCssProvider* css = gtk_css_provider_new();
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
#if GTK_CHECK_VERSION(4, 12, 0)
        gtk_css_provider_load_from_string(css, rule);
#else
        gtk_css_provider_load_from_data(css, rule, -1);
#endif
        gtk_style_context_add_provider_for_display(gtk_widget_get_display(GTK_WIDGET(list_.gobj())),
                                                   GTK_STYLE_PROVIDER(css),
                                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        G_GNUC_END_IGNORE_DEPRECATIONS
        g_object_unref(css);
        list_.add_css_class("quillet-rows");
    }

    // Whether the text of a row is light: the theme's colour for text on a
    // selected row, or the list's own text colour.
    bool light_text(bool selected) {
        GdkRGBA colour{};
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        GtkStyleContext* style = gtk_widget_get_style_context(GTK_WIDGET(list_.gobj()));
        if (!selected) {
            gtk_style_context_get_color(style, &colour);
        } else if (!gtk_style_context_lookup_color(style, "theme_selected_fg_color", &colour)) {
            return true;
        }
        G_GNUC_END_IGNORE_DEPRECATIONS
        // Relative luminance, with the sRGB channels taken as they are: it
        // only has to tell dark text from light.
        return 0.2126F * colour.red + 0.7152F * colour.green + 0.0722F * colour.blue > 0.5F;
    }

    void setup_row(const Glib::RefPtr<Gtk::ListItem>& item) {
        auto* label = Gtk::make_managed<Gtk::Label>();
        label->set_xalign(0);
        // A long name is shortened in its middle, keeping the group and the
        // last component, so the window never widens for it.
        label->set_ellipsize(Pango::EllipsizeMode::MIDDLE);
        label->set_margin_start(12);
        label->set_margin_end(12);
        label->set_margin_top(3);
        label->set_margin_bottom(3);
        // A single click chooses a row, as it does in a list box: it selects
        // the row and activates it.
        auto click = Gtk::GestureClick::create();
        Gtk::ListItem* row = item.get();
        click->signal_pressed().connect([this, row, gesture = click.get()](int presses, double, double) {
            if (presses != 1) return;
            gesture->set_state(Gtk::EventSequenceState::CLAIMED);
            if (row->get_position() >= rows_->count) return;
            selection_->set_selected(row->get_position());
            dismiss(false);
        });
        label->add_controller(click);
        item->set_child(*label);
    }

    void bind_row(const Glib::RefPtr<Gtk::ListItem>& item) {
        auto* label = dynamic_cast<Gtk::Label*>(item->get_child());
        const guint row = item->get_position();
        if (label == nullptr || row >= rows_->count) return;
        const HighlightTone tone = light_text(selection_->get_selected() == row) ? HighlightTone::LightText
                                                                                 : HighlightTone::DarkText;
        label->set_markup(items_ ? items_->row_markup(query_, row, tone)
                                 : picker_.row_markup(query_, row, tone));
    }

    std::optional<std::size_t> selected_row() const {
        const guint row = selection_->get_selected();
        if (row == GTK_INVALID_LIST_POSITION) return std::nullopt;
        return row;
    }

    // Up and Down move the selection while the search field keeps the
    // focus, so the list is scrolled to the row here.
    void select_row(std::optional<std::size_t> row) {
        if (!row) return;
        selection_->set_selected(static_cast<guint>(*row));
        gtk_widget_activate_action(GTK_WIDGET(list_.gobj()), "list.scroll-to-item", "u",
                                   static_cast<guint>(*row));
    }

    bool on_key(guint keyval, Gdk::ModifierType state) {
        switch (keyval) {
            case GDK_KEY_Escape:
                if (items_) {
                    leave_items();
                } else {
                    app_->quit();
                }
                return true;
            case GDK_KEY_Tab:
                if (items_) {
                    leave_items();
                } else {
                    show_items();
                }
                return true;
            case GDK_KEY_Up:
                select_row(row_above(selected_row(), rows_->count));
                return true;
            case GDK_KEY_Down:
                select_row(row_below(selected_row(), rows_->count));
                return true;
            case GDK_KEY_c:
                if ((state & Gdk::ModifierType::CONTROL_MASK) == Gdk::ModifierType::CONTROL_MASK) {
                    dismiss(true);
                    return true;
                }
                return false;
            default:
                return false;
        }
    }

    void dismiss(bool whole_entry) {
        if (items_) {
            if (whole_entry) {
                record(PickerResult{PickerResult::Kind::WholeEntry, std::move(held_), {}});
            } else {
                choose_item();
            }
            return;
        }
        const StoreEntry* entry = picker_.chosen_entry(selected_row());
        if (entry == nullptr) return;
        const std::filesystem::path path = entry->path;
        const std::string name = entry->name;

        if (!whole_entry && enter_item_) {
            std::expected<SecretBuffer, std::string> plaintext = decryptors_.plaintext(path, store_root_);
            if (!plaintext) {
                status_.set_text(plaintext.error());
                return;
            }
            std::expected<PickerResult, std::string> item =
                take_item(*plaintext, *enter_item_,
                          std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()), name);
            plaintext->release();
            if (!item) {
                status_.set_text(item.error());
                return;
            }
            record(std::move(*item));
            return;
        }

        const DecryptEntry& decrypt = whole_entry ? decryptors_.plaintext : decryptors_.selected;
        std::expected<SecretBuffer, std::string> secret = decrypt(path, store_root_);
        if (!secret) {
            status_.set_text(secret.error());
            return;
        }
        record(PickerResult{whole_entry ? PickerResult::Kind::WholeEntry : PickerResult::Kind::Password,
                            std::move(*secret),
                            {}});
    }

    // Tab: the chosen entry is decrypted as for Ctrl+C and held while the
    // list shows its items in place of the entries.
    void show_items() {
        const StoreEntry* entry = picker_.chosen_entry(selected_row());
        if (entry == nullptr) return;
        const std::filesystem::path path = entry->path;
        std::string name = entry->name;
        std::expected<SecretBuffer, std::string> plaintext = decryptors_.plaintext(path, store_root_);
        if (!plaintext) {
            status_.set_text(plaintext.error());
            return;
        }
        held_ = std::move(*plaintext);
        items_ = ItemList{std::move(name), entry_items(parse_entry(held_.view())), {}};
        entry_query_ = query_;
        search_.set_text("");
        redraw();
    }

    // Escape or Tab in the item list: the decrypted entry is wiped and the
    // entries come back with the query they had.
    void leave_items() {
        held_.release();
        items_.reset();
        search_.set_text(entry_query_);
        search_.set_position(-1);
        redraw();
    }

    void choose_item() {
        const EntryItem* item = items_->chosen(selected_row());
        if (item == nullptr) return;
        std::expected<PickerResult, std::string> result =
            take_item(held_, item->choice, std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()),
                      items_->entry_name);
        if (!result) {
            status_.set_text(result.error());
            return;
        }
        held_.release();
        record(std::move(*result));
    }

    void record(PickerResult result) {
        log::get("quillet")->debug("decryption succeeded; recording selection");
        if (recent_dir_) remember_pick();
        if (*slot_) {
            (*slot_)->secret.release();
            (*slot_)->autotype.clear();
        }
        slot_->emplace(std::move(result));
        if (!close_.connected()) {
            close_ = Glib::signal_idle().connect(
                [this] {
                    close();
                    return false;
                },
                Glib::PRIORITY_DEFAULT_IDLE);
        }
    }

    // "--recent": the chosen entry goes into the record of recent picks.
    void remember_pick() const {
        std::string name;
        if (items_) {
            name = items_->entry_name;
        } else if (const StoreEntry* entry = picker_.chosen_entry(selected_row())) {
            name = entry->name;
        }
        if (name.empty()) return;
        if (const auto recorded = record_pick(*recent_dir_, name, today_utc()); !recorded) {
            std::fprintf(stderr, "quillet: the pick was not recorded: %s\n", recorded.error().c_str());
        }
    }

    std::filesystem::path store_root_;
    std::optional<std::filesystem::path> recent_dir_;
    Glib::RefPtr<Gtk::Application> app_;
    ResultSlot slot_;
    PickerDecryptors decryptors_;
    std::optional<ItemChoice> enter_item_;
    Picker picker_;
    // While Tab's item list shows: the list, the decrypted entry it came
    // from, and the entries' query to restore.
    std::optional<ItemList> items_;
    SecretBuffer held_;
    std::string entry_query_;
    std::string query_;
    IndexReceiver receiver_;
    Glib::Dispatcher index_ready_;
    sigc::connection close_;

    QuilletRows* rows_;
    std::vector<Glib::RefPtr<Gtk::ListItem>> bound_;
    std::array<sigc::connection, 3> factory_signals_;
    Glib::RefPtr<Gtk::SingleSelection> selection_;
    Glib::RefPtr<Gtk::SignalListItemFactory> factory_;
    Gtk::Box box_;
    Gtk::Entry search_;
    Gtk::Label status_;
    // Children after their parents, so that they go first.
    Gtk::Overlay list_area_;
    Gtk::Label empty_note_;
    Gtk::ScrolledWindow scrolled_;
    Gtk::ListView list_;
};

}  // namespace

PickerRun run_picker_with(PickerDecryptors decryptors, PickerProbe probe, std::optional<ItemChoice> enter_item,
                          PickerContext context) {
    PickerRun run;
    try {
        // An X11 window's WM_CLASS comes from the program name, not from the
        // application: make it the application id, as the error window does.
        g_set_prgname(application_id);
        if (!gtk_init_check()) {
            log::get("quillet")->error("cannot open a display for the picker");
            return run;
        }
        auto app = Gtk::Application::create(application_id, Gio::Application::Flags::NON_UNIQUE);
        auto slot = std::make_shared<std::optional<PickerResult>>();
        std::unique_ptr<PickerWindow> window;
        app->signal_activate().connect([&] {
            if (!window) window = std::make_unique<PickerWindow>(app, slot, decryptors, probe, enter_item, context);
        });
        app->run(0, nullptr);

        const std::size_t windows = app->get_windows().size();
        run.windows_closed = windows == 0;
        log::get("quillet")->debug("picker closed: windows={}", windows);
        window.reset();
        run.result = std::move(*slot);
        slot->reset();
    } catch (const Glib::Error& error) {
        log::get("quillet")->error("picker failed: {}", error.what());
    } catch (const std::exception& error) {
        log::get("quillet")->error("picker failed: {}", error.what());
    }
    return run;
}

PickerRun run_picker() {
    return run_picker_with(default_decryptors());
}

PickerRun run_picker(std::optional<ItemChoice> enter_item, PickerContext context) {
    return run_picker_with(default_decryptors(), {}, std::move(enter_item), std::move(context));
}

}  // namespace quillet
