#include "picker_window.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <gtkmm.h>

#include "delivery.hpp"
#include "log.hpp"

namespace quillet {

namespace {

using ResultSlot = std::shared_ptr<std::optional<PickerResult>>;

constexpr unsigned poll_interval_ms = 16;

class PickerWindow : public Gtk::ApplicationWindow {
public:
    PickerWindow(const Glib::RefPtr<Gtk::Application>& app, ResultSlot slot, PickerDecryptors decryptors,
                 const PickerProbe& probe)
        : store_root_(store_root()),
          app_(app),
          slot_(std::move(slot)),
          decryptors_(std::move(decryptors)),
          box_(Gtk::Orientation::VERTICAL, 8) {
        auto [sender, receiver] = make_index_channel();
        receiver_ = std::move(receiver);

        set_application(app);
        set_title("Pass picker");
        set_default_size(440, 320);

        box_.set_margin_start(12);
        box_.set_margin_end(12);
        box_.set_margin_top(12);
        box_.set_margin_bottom(12);
        search_.set_placeholder_text("Search entries");
        status_.set_text(status_text(false, false, 0));
        status_.set_xalign(0);
        scrolled_.set_vexpand(true);
        list_.set_selection_mode(Gtk::SelectionMode::SINGLE);
        scrolled_.set_child(list_);
        box_.append(search_);
        box_.append(status_);
        box_.append(scrolled_);
        set_child(box_);

        search_.signal_changed().connect([this] { redraw(); });
        search_.signal_activate().connect([this] { dismiss(false); });
        list_.signal_row_activated().connect([this](Gtk::ListBoxRow*) { dismiss(false); });
        auto keys = Gtk::EventControllerKey::create();
        keys->set_propagation_phase(Gtk::PropagationPhase::CAPTURE);
        keys->signal_key_pressed().connect(
            [this](guint keyval, guint, Gdk::ModifierType state) { return on_key(keyval, state); }, false);
        add_controller(keys);

        present();
        search_.grab_focus();
        if (probe.on_shown) probe.on_shown(*this, search_, status_, list_);

        if (spawn_indexing_thread(store_root_, std::move(sender))) {
            std::fputs("quillet: failed to spawn thread\n", stderr);
            std::fflush(stderr);
            std::_Exit(1);
        }
        poll_ = Glib::signal_timeout().connect([this] { return poll(); }, poll_interval_ms);
    }

    ~PickerWindow() override {
        poll_.disconnect();
        close_.disconnect();
    }

    PickerWindow(const PickerWindow&) = delete;
    PickerWindow& operator=(const PickerWindow&) = delete;

private:
    bool poll() {
        std::optional<IndexMessage> message = receiver_.try_receive();
        if (!message) return true;
        do {
            picker_.apply(std::move(*message));
            message = receiver_.try_receive();
        } while (message);
        redraw();
        return true;
    }

    // Rebuilds the rows for the current query. Row widgets are kept and
    // given new markup where it changed, since creating and destroying
    // thousands of them per keystroke is what makes a redraw slow; the rows,
    // texts and selection the user sees are the same as after a rebuild.
    void redraw() {
        std::vector<std::string> rows = picker_.render_rows(search_.get_text().raw());
        list_.unselect_all();

        const std::size_t kept = std::min(rows.size(), labels_.size());
        for (std::size_t i = 0; i < kept; ++i) {
            if (markup_[i] != rows[i]) labels_[i]->set_markup(rows[i]);
        }
        while (labels_.size() > rows.size()) {
            list_.remove(*list_.get_row_at_index(static_cast<int>(labels_.size() - 1)));
            labels_.pop_back();
        }
        for (std::size_t i = kept; i < rows.size(); ++i) {
            auto* label = Gtk::make_managed<Gtk::Label>();
            label->set_markup(rows[i]);
            label->set_xalign(0);
            label->set_margin_start(12);
            label->set_margin_end(12);
            label->set_margin_top(3);
            label->set_margin_bottom(3);
            list_.append(*label);
            labels_.push_back(label);
        }
        markup_ = std::move(rows);
        scrolled_.get_vadjustment()->set_value(0);
        status_.set_text(picker_.status());
    }

    std::optional<std::size_t> selected_row() {
        const Gtk::ListBoxRow* row = list_.get_selected_row();
        if (row == nullptr) return std::nullopt;
        return static_cast<std::size_t>(row->get_index());
    }

    void select_row(std::optional<std::size_t> index) {
        if (!index) return;
        Gtk::ListBoxRow* row = list_.get_row_at_index(static_cast<int>(*index));
        if (row == nullptr) return;
        list_.select_row(*row);
        keep_visible(*row);
    }

    // Up and Down move the selection while the search field keeps the
    // focus, so the list does not scroll by itself.
    void keep_visible(Gtk::ListBoxRow& row) {
        graphene_rect_t bounds;
        if (!gtk_widget_compute_bounds(GTK_WIDGET(row.gobj()), GTK_WIDGET(list_.gobj()), &bounds)) return;
        auto adjustment = scrolled_.get_vadjustment();
        const double top = static_cast<double>(bounds.origin.y);
        const double bottom = top + static_cast<double>(bounds.size.height);
        if (top < adjustment->get_value()) {
            adjustment->set_value(top);
        } else if (bottom > adjustment->get_value() + adjustment->get_page_size()) {
            adjustment->set_value(bottom - adjustment->get_page_size());
        }
    }

    bool on_key(guint keyval, Gdk::ModifierType state) {
        switch (keyval) {
            case GDK_KEY_Escape: app_->quit(); return true;
            case GDK_KEY_Up: select_row(row_above(selected_row(), labels_.size())); return true;
            case GDK_KEY_Down: select_row(row_below(selected_row(), labels_.size())); return true;
            case GDK_KEY_c:
                if ((state & Gdk::ModifierType::CONTROL_MASK) == Gdk::ModifierType::CONTROL_MASK) {
                    dismiss(true);
                    return true;
                }
                return false;
            default: return false;
        }
    }

    void dismiss(bool whole_entry) {
        const StoreEntry* entry = picker_.chosen_entry(selected_row());
        if (entry == nullptr) return;
        const std::filesystem::path path = entry->path;

        const DecryptEntry& decrypt = whole_entry ? decryptors_.plaintext : decryptors_.selected;
        std::expected<SecretBuffer, std::string> secret = decrypt(path, store_root_);
        if (!secret) {
            status_.set_text(secret.error());
            return;
        }
        log::get("quillet")->debug("decryption succeeded; recording selection");
        if (*slot_) (*slot_)->secret.release();
        slot_->emplace(PickerResult{whole_entry ? PickerResult::Kind::WholeEntry : PickerResult::Kind::Password,
                                    std::move(*secret)});
        if (!close_.connected()) {
            close_ = Glib::signal_idle().connect(
                [this] {
                    close();
                    return false;
                },
                Glib::PRIORITY_DEFAULT_IDLE);
        }
    }

    std::filesystem::path store_root_;
    Glib::RefPtr<Gtk::Application> app_;
    ResultSlot slot_;
    PickerDecryptors decryptors_;
    Picker picker_;
    IndexReceiver receiver_;
    sigc::connection poll_;
    sigc::connection close_;

    Gtk::Box box_;
    Gtk::Entry search_;
    Gtk::Label status_;
    Gtk::ScrolledWindow scrolled_;
    Gtk::ListBox list_;
    std::vector<Gtk::Label*> labels_;
    std::vector<std::string> markup_;
};

}  // namespace

PickerRun run_picker_with(PickerDecryptors decryptors, PickerProbe probe) {
    PickerRun run;
    try {
        if (!gtk_init_check()) {
            log::get("quillet")->error("cannot open a display for the picker");
            return run;
        }
        auto app = Gtk::Application::create(application_id, Gio::Application::Flags::NON_UNIQUE);
        auto slot = std::make_shared<std::optional<PickerResult>>();
        std::unique_ptr<PickerWindow> window;
        app->signal_activate().connect([&] {
            if (!window) window = std::make_unique<PickerWindow>(app, slot, decryptors, probe);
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

PickerRun run_picker() { return run_picker_with(default_decryptors()); }

}  // namespace quillet
