// tessary-background: the service that watches camera cards and folders and imports what is new,
// with or without a window. One copy runs per session: it owns org.tessary.Desktop.Background on
// the session bus, and a copy that cannot exits at once.
#include "service.hpp"

#include "common/i18n.hpp"
#include "common/program_folders.hpp"

#include <gio/gio.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr const char* interface_xml = R"(
<node>
  <interface name="org.tessary.Desktop.Background1">
    <method name="Call">
      <arg name="request" type="s" direction="in"/>
      <arg name="answer" type="s" direction="out"/>
    </method>
    <method name="Attach"/>
    <method name="Quit"/>
    <signal name="Changed"/>
  </interface>
</node>
)";

struct Program {
    GMainLoop* loop = nullptr;
    tessary::Service* service = nullptr;
    GDBusNodeInfo* node = nullptr;
    bool owned = false;
};

void method_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                 GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* program = static_cast<Program*>(data);
    if (std::strcmp(method, "Call") == 0) {
        const char* request = nullptr;
        g_variant_get(parameters, "(&s)", &request);
        program->service->call(request, invocation);
    } else if (std::strcmp(method, "Attach") == 0) {
        program->service->attach(sender);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (std::strcmp(method, "Quit") == 0) {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        program->service->quit();
    }
}

constexpr GDBusInterfaceVTable vtable = {method_call, nullptr, nullptr, {}};

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("tessary-background %s\n", TESSARY_VERSION);
            return 0;
        }
    }
    // Installed, the program sits in libexec/tessary-desktop, two folders below the prefix.
    tessary::init_i18n(tessary::locale_folder("../.."));
    Program program;
    program.loop = g_main_loop_new(nullptr, FALSE);
    tessary::Service service(program.loop);
    program.service = &service;
    program.node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);

    const guint owner = g_bus_own_name(
        G_BUS_TYPE_SESSION, tessary::background_bus_name, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        [](GDBusConnection* connection, const char*, gpointer data) {
            auto* program = static_cast<Program*>(data);
            g_dbus_connection_register_object(connection, tessary::background_object_path,
                                              program->node->interfaces[0], &vtable, program,
                                              nullptr, nullptr);
            program->service->exported(connection);
        },
        [](GDBusConnection*, const char*, gpointer data) {
            auto* program = static_cast<Program*>(data);
            program->owned = true;
            program->service->started();
        },
        [](GDBusConnection*, const char*, gpointer data) {
            // Another copy runs (or the bus went away): this one has nothing to do.
            auto* program = static_cast<Program*>(data);
            if (program->owned)
                program->service->quit();
            else
                g_main_loop_quit(program->loop);
        },
        &program, nullptr);
    g_main_loop_run(program.loop);
    g_bus_unown_name(owner);
    g_dbus_node_info_unref(program.node);
    g_main_loop_unref(program.loop);
    return 0;
}
