// Ctrl+Shift+E through the desktop's GlobalShortcuts portal in a Wayland session, against a
// stand-in portal (python3-dbusmock) on a private session bus. The session is a Wayland one by
// XDG_SESSION_TYPE while its windows and clipboard are on a private X display, as under GNOME.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/console_lines.h"
#include "support/poll.h"
#include "support/session_bus.h"
#include "support/x_session.h"

namespace {

const std::string fallback_line =
    "Wayland session: copies seen through XWayland's clipboard (cannot connect to the Wayland compositor).\n";
const std::string bound_line =
    "Desktop shortcut to enable/disable correction bound through the GlobalShortcuts portal.\n";
const std::string absent_line =
    "The desktop offers no GlobalShortcuts portal: bind `mendora --toggle` to a key of the desktop to "
    "enable/disable correction.\n";
const std::string refused_line =
    "The desktop's GlobalShortcuts portal did not bind Ctrl+Shift+E: bind `mendora --toggle` to a key of the "
    "desktop to enable/disable correction.\n";

// A private session bus, and on it the stand-in portal unless told otherwise.
class PrivateBus {
public:
    explicit PrivateBus(const char* portal_parameters) {
        if (portal_parameters == nullptr) return;
        portal_ =
            std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template",
                                                                    PORTAL_MOCK_TEMPLATE, "-p", portal_parameters},
                                           env());
        if (!wait_until([&] { return bus_.has_owner("org.freedesktop.portal.Desktop"); }, 15s, 100ms))
            throw std::runtime_error("the stand-in portal did not start: " + portal_->err());
    }

    EnvChanges env() const { return bus_.env(); }

    // The portal says the shortcut `id` of `session` was pressed.
    void activate(const std::string& session, const std::string& id) {
        const std::string script =
            "import dbus, sys\n"
            "portal = dbus.SessionBus().get_object('org.freedesktop.portal.Desktop', "
            "'/org/freedesktop/portal/desktop')\n"
            "portal.EmitSignal('org.freedesktop.portal.GlobalShortcuts', 'Activated', 'osta{sv}',\n"
            "    [dbus.ObjectPath(sys.argv[1]), sys.argv[2], dbus.UInt64(0), dbus.Dictionary({}, signature='sv')],\n"
            "    dbus_interface='org.freedesktop.DBus.Mock')\n";
        const CommandResult sent = run_program({"/usr/bin/python3", "-c", script, session, id}, env());
        ASSERT_EQ(sent.status, 0) << sent.err;
    }

private:
    SessionBus bus_;
    std::unique_ptr<ChildProcess> portal_;
};

const std::string our_session = "/org/freedesktop/portal/desktop/session/mock/mendora_session_";

ChildProcess& start_wayland_mendora(XSession& session, const PrivateBus& bus) {
    EnvChanges env = bus.env();
    env["XDG_SESSION_TYPE"] = "wayland";
    ChildProcess& mendora = session.start_mendora(env);
    EXPECT_TRUE(mendora.wait_for_out(banner, 0, 15s)) << mendora.err();
    return mendora;
}

TEST(Portal, BoundShortcutTogglesOnlyForOurSession) {
    PrivateBus bus("{}");
    XSession session;
    ChildProcess& mendora = start_wayland_mendora(session, bus);
    ASSERT_TRUE(wait_until([&] { return mendora.err() == fallback_line + bound_line; })) << mendora.err();
    const std::string ours = our_session + std::to_string(mendora.pid());

    for (const std::string& lines : {disabled_lines, enabled_lines}) {
        const std::size_t mark = mendora.out_size();
        bus.activate(ours, "toggle");
        EXPECT_TRUE(mendora.wait_for_out(lines, mark));
        EXPECT_EQ(mendora.out_since(mark), lines);
    }
    // Another application's session, or a shortcut that is not ours, toggles nothing.
    const std::size_t mark = mendora.out_size();
    bus.activate(our_session + "1", "toggle");
    bus.activate(ours, "something-else");
    bus.activate(ours, "toggle");
    EXPECT_TRUE(mendora.wait_for_out(disabled_lines, mark));
    EXPECT_EQ(mendora.out_since(mark), disabled_lines);
}

TEST(Portal, AbsenceAndRefusalAreOneLineEach) {
    struct Case {
        const char* name;
        const char* parameters;  // nullptr: no portal on the bus
        std::string line;
    };
    // A portal that fails the binding with an error reply is there all the same: a refusal.
    for (const Case& c : {Case{"absent", nullptr, absent_line}, Case{"refused", R"({"refuse": true})", refused_line},
                          Case{"binding_failed", R"({"fail_binding": true})", refused_line}}) {
        SCOPED_TRACE(c.name);
        PrivateBus bus(c.parameters);
        XSession session;
        ChildProcess& mendora = start_wayland_mendora(session, bus);
        EXPECT_TRUE(wait_until([&] { return mendora.err() == fallback_line + c.line; })) << mendora.err();
        // The keys typed into X11 applications still toggle.
        const std::size_t mark = mendora.out_size();
        session.send_keys({"ctrl+shift+e"});
        EXPECT_TRUE(mendora.wait_for_out(disabled_lines, mark));
        EXPECT_FALSE(mendora.wait_for_exit(0ms).has_value());
    }
}

}  // namespace
