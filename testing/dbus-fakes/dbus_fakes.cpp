#include "testing/dbus-fakes/dbus_fakes.h"

#include <gio/gio.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace qc::testing {

namespace fs = std::filesystem;

// --- The private bus ------------------------------------------------------------------------------

namespace {

// A session bus of its own: every connection may own any name and talk to any peer; no service
// files, so nothing is started on demand in place of a fake.
std::string bus_configuration(fs::path const& folder) {
  // With unix:dir= the daemon chooses the socket's name inside the folder, so the address is known
  // only from what it prints.
  return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
         " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
         "<busconfig>\n"
         "  <type>session</type>\n"
         "  <listen>unix:dir=" +
         folder.string() +
         "</listen>\n"
         "  <auth>EXTERNAL</auth>\n"
         "  <policy context=\"default\">\n"
         "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
         "    <allow eavesdrop=\"true\"/>\n"
         "    <allow own=\"*\"/>\n"
         "  </policy>\n"
         "</busconfig>\n";
}

// Reads one line from `fd`, waiting at most `limit_ms` in all.
tl::expected<std::string, std::string> read_line(int fd, int limit_ms) {
  std::string line;
  auto const until = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  // One byte is read at a time, so nothing after the newline is taken from the pipe.
  while (line.empty() || line.back() != '\n') {
    // The rest of the time is worked out anew in each round. An interrupted poll or a slow writer
    // therefore cannot stretch the limit: after 15 s of 20, poll waits 5 s at most.
    auto const left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return tl::make_unexpected(std::string("dbus-daemon printed no address in time"));
    pollfd p{fd, POLLIN, 0};
    int const ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char c = 0;
    ssize_t const n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means end of file: the daemon has ended and no write end is open any more.
    if (n <= 0) return tl::make_unexpected(std::string("dbus-daemon ended before it printed its address"));
    line.push_back(c);
  }
  line.pop_back();
  return line;
}

}  // namespace

tl::expected<std::unique_ptr<PrivateBus>, std::string> PrivateBus::start(fs::path const& folder) {
  fs::path const config = folder / "bus.conf";
  {
    std::ofstream out(config);
    out << bus_configuration(folder);
    if (!out) return tl::make_unexpected("cannot write " + config.string());
  }
  int fds[2];
  // Close-on-exec keeps both ends out of other programs started meanwhile. The daemon still gets
  // its copy, because dup2 onto stdout clears the flag there.
  if (::pipe2(fds, O_CLOEXEC) != 0) return tl::make_unexpected(std::string("pipe2 failed"));
  std::vector<std::string> args{"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"};
  std::vector<char*> argv;
  // The pointers lead into the strings of args, which must stay unchanged until the spawn. The
  // list ends with a null pointer, as exec requires.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  int const rc = ::posix_spawnp(&pid, "dbus-daemon", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // posix_spawnp returns the error number instead of setting errno. The parent's write end is
  // closed by now; were it open, read_line would see no end of file when the daemon dies early and
  // would wait out its limit.
  if (rc != 0) {
    ::close(fds[0]);
    return tl::make_unexpected(std::string("dbus-daemon could not be started: ") + std::strerror(rc));
  }
  std::unique_ptr<PrivateBus> bus(new PrivateBus());
  // From here on the object owns the process: each early return below destroys the bus, which ends
  // and reaps the daemon.
  bus->m_pid = pid;
  auto line = read_line(fds[0], 20000);
  ::close(fds[0]);
  if (!line) return tl::make_unexpected(std::move(line).error());
  bus->m_address = *line;
  // The bus's id is not the server GUID of its address: ask the bus.
  GError* error = nullptr;
  // Both flags are needed: one makes this side the authenticating client, the other makes GDBus
  // say Hello, without which a message bus takes no calls.
  GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
      bus->m_address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  GVariant* reply = connection
                        ? g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                                      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error)
                        : nullptr;
  if (reply) {
    gchar const* id = nullptr;
    // &s lends a pointer into the reply, so the id is copied before the reply is released.
    g_variant_get(reply, "(&s)", &id);
    bus->m_id = id;
    g_variant_unref(reply);
  }
  if (connection) {
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
  }
  // The reply has been released by now; the pointer is only compared with null to tell whether the
  // call worked.
  if (!reply) {
    std::string message = "the private bus does not answer";
    if (error) {
      message += std::string(": ") + error->message;
      g_error_free(error);
    }
    return tl::make_unexpected(std::move(message));
  }
  return bus;
}

PrivateBus::~PrivateBus() {
  // Without a process there is nothing to end, and kill with 0 or -1 would signal a whole group of
  // processes.
  if (m_pid <= 0) return;
  ::kill(m_pid, SIGTERM);
  int status = 0;
  // Waiting reaps the child, so no zombie stays behind and the daemon is gone when the destructor
  // returns.
  while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
}

// --- A service on a thread of its own ---------------------------------------------------------------

struct BusService::Impl {
  // A plain back pointer: the service owns this object, and finish joins the thread before either
  // goes away.
  BusService* owner = nullptr;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;  // service thread only, until the thread ends
  std::string name;
  std::string object_path;
  std::string interface_name;
  std::thread thread;

  static void method_call(GDBusConnection*, gchar const* sender, gchar const*, gchar const*, gchar const* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string error;
    // The handler returns a value, or null with the text in error. A new GVariant is floating and
    // is taken over by the invocation, so handlers do not release what they return.
    GVariant* reply = self->owner->on_method_call(sender ? sender : "", method, parameters, error);
    if (reply)
      g_dbus_method_invocation_return_value(invocation, reply);
    else
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", error.c_str());
  }

  static GVariant* get_property(GDBusConnection*, gchar const*, gchar const*, gchar const*, gchar const* property,
                                GError** error, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    GVariant* value = self->owner->on_get_property(property);
    // GDBus requires an error to be set whenever a property getter returns null.
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
    return value;
  }

  // On the service thread: connects, exports, owns the name.
  tl::expected<void, std::string> open(std::string const& address, std::string const& name, std::string const& xml) {
    GError* error = nullptr;
    // Adds GLib's message where there is one and frees it, so each failing step can end with a
    // single return.
    auto failed = [&](std::string what) {
      if (error) {
        what += ": ";
        what += error->message;
        g_error_free(error);
      }
      return tl::make_unexpected(std::move(what));
    };
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection) return failed("cannot connect to " + address);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml.c_str(), &error);
    if (!node) return failed("the interface description does not parse");
    // Only the first interface of the description is exported; others in the same XML would be
    // ignored.
    GDBusInterfaceInfo* interface = node->interfaces ? node->interfaces[0] : nullptr;
    if (!interface) {
      g_dbus_node_info_unref(node);
      return failed("the interface description names no interface");
    }
    interface_name = interface->name;
    // No setter is given, as the properties of both fakes are read-only.
    static GDBusInterfaceVTable const vtable{&Impl::method_call, &Impl::get_property, nullptr, {}};
    // GDBus calls back in the context that is the thread's default at this moment, hence the push
    // before open. The object is exported before the name is requested, so whoever sees the name
    // finds the object. It receives this as its data, so the Impl must outlive the connection.
    guint const id =
        g_dbus_connection_register_object(connection, object_path.c_str(), interface, &vtable, this, nullptr, &error);
    // The registration holds its own reference to the interface, so the parsed description can go;
    // the name was copied above.
    g_dbus_node_info_unref(node);
    if (id == 0) return failed("cannot export " + object_path);
    // DO_NOT_QUEUE: owning the name is the point; someone else holding it is a failure.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name.c_str(), 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (!reply) return failed("cannot own " + name);
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // 1 means that this connection is now the primary owner. With another owner and no queueing
    // the bus answers 3.
    if (result != 1) return failed(name + " is owned by another connection");
    return {};
  }
};

// By now the derived part is destroyed, so a call arriving on the thread would find no handler.
// Derived classes therefore call finish in their own destructors, and this one then has nothing
// left to do.
BusService::~BusService() { finish(); }

tl::expected<void, std::string> BusService::serve(std::string const& address, std::string const& name,
                                                  std::string const& object_path, std::string const& interface_xml) {
  m_impl = std::make_unique<Impl>();
  Impl* impl = m_impl.get();
  impl->owner = this;
  impl->name = name;
  impl->object_path = object_path;
  impl->context = g_main_context_new();
  impl->loop = g_main_loop_new(impl->context, FALSE);
  // Shared by both threads, so the promise lives until the thread is done with it, even if serve
  // has already taken the result and returned.
  auto opened = std::make_shared<std::promise<tl::expected<void, std::string>>>();
  auto ready = opened->get_future();
  // The strings are captured by value, since the thread outlives this call and the caller's
  // arguments.
  impl->thread = std::thread([impl, address, name, interface_xml, opened] {
    g_main_context_push_thread_default(impl->context);
    auto result = impl->open(address, name, interface_xml);
    // Read before the result is moved into the promise.
    bool const ok = result.has_value();
    opened->set_value(std::move(result));
    if (ok) g_main_loop_run(impl->loop);
    if (impl->connection) {
      // Released before the connection goes, so the name is free for the next owner once the
      // service has finished (the bus notices a closed connection only later).
      if (ok)
        if (GVariant* released = g_dbus_connection_call_sync(
                impl->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "ReleaseName", g_variant_new("(s)", impl->name.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
                10000, nullptr, nullptr))
          g_variant_unref(released);
      g_dbus_connection_close_sync(impl->connection, nullptr, nullptr);
      g_object_unref(impl->connection);
      impl->connection = nullptr;
    }
    // Sources the connection left on the context go with it.
    while (g_main_context_iteration(impl->context, FALSE)) {}
    g_main_context_pop_thread_default(impl->context);
  });
  // Waits until open has succeeded or failed, so after a success the name is owned and the caller
  // can use the service at once.
  auto result = ready.get();
  // After a failure the thread ends without running its loop; finish joins it and frees the
  // context, and the service is as it was before serve.
  if (!result) finish();
  return result;
}

// Must be called from another thread than the service's, since it joins that thread. A second call
// returns at once, because the first drops m_impl.
void BusService::finish() {
  if (!m_impl || !m_impl->thread.joinable()) return;
  // Through the context, so that a quit that comes before the loop runs is not lost.
  g_main_context_invoke(
      m_impl->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      m_impl->loop);
  // The loop and the context are in use until the thread has ended, so they are released only
  // after the join.
  m_impl->thread.join();
  g_main_loop_unref(m_impl->loop);
  g_main_context_unref(m_impl->context);
  m_impl.reset();
}

// Takes over a floating parameters value in both cases: GDBus consumes it when sending, and
// without a connection it is sunk and released here.
void BusService::emit(std::string const& signal, GVariant* parameters) {
  if (!m_impl || !m_impl->connection) {
    if (parameters) g_variant_unref(g_variant_ref_sink(parameters));
    return;
  }
  (void)g_dbus_connection_emit_signal(m_impl->connection, nullptr, m_impl->object_path.c_str(),
                                      m_impl->interface_name.c_str(), signal.c_str(), parameters, nullptr);
}

// --- The StatusNotifier watcher ----------------------------------------------------------------------

namespace {

// GDBus checks incoming calls against this description before a handler runs. The handlers can
// thus unpack their parameters without testing the types, and an argument changed here must be
// changed there too.
constexpr char const* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

GVariant* string_array(std::vector<std::string> const& items) {
  GVariantBuilder builder;
  // The type is given up front, so an empty list still makes a valid empty array of strings.
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  for (auto const& i : items) g_variant_builder_add(&builder, "s", i.c_str());
  return g_variant_builder_end(&builder);
}

}  // namespace

struct FakeStatusNotifierWatcher::State {
  mutable std::mutex mutex;
  std::vector<std::string> items;  // guarded by mutex
};

tl::expected<std::unique_ptr<FakeStatusNotifierWatcher>, std::string> FakeStatusNotifierWatcher::start(
    std::string const& address) {
  std::unique_ptr<FakeStatusNotifierWatcher> watcher(new FakeStatusNotifierWatcher());
  // The state must exist before serve, because calls can arrive as soon as the name is owned.
  watcher->m_state = std::make_shared<State>();
  if (auto served = watcher->serve(address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml);
      !served)
    return tl::make_unexpected(std::move(served).error());
  return watcher;
}

FakeStatusNotifierWatcher::~FakeStatusNotifierWatcher() { finish(); }

std::vector<std::string> FakeStatusNotifierWatcher::registered_items() const {
  // Returns a copy made under the lock, so the caller can look through it while further items
  // register.
  std::lock_guard const lock(m_state->mutex);
  return m_state->items;
}

GVariant* FakeStatusNotifierWatcher::on_method_call(std::string const& sender, std::string const& method,
                                                    GVariant* parameters, std::string&) {
  if (method == "RegisterStatusNotifierItem") {
    gchar const* service = nullptr;
    // Caller :1.7 naming /StatusNotifierItem is stored as ":1.7/StatusNotifierItem"; a service
    // given as a bus name is stored unchanged.
    g_variant_get(parameters, "(&s)", &service);
    // An item may name its object path only; the watcher adds the caller's bus name.
    std::string const item = service[0] == '/' ? sender + service : std::string(service);
    {
      std::lock_guard const lock(m_state->mutex);
      m_state->items.push_back(item);
    }
    // Sent after the item is stored and the lock released, so a listener that then asks for the
    // list finds the item in it.
    emit("StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()));
  }
  // RegisterStatusNotifierHost ends here too: it is accepted, and nothing is recorded.
  return g_variant_new("()");
}

GVariant* FakeStatusNotifierWatcher::on_get_property(std::string const& property) {
  // A host is reported from the start, without one having registered, so clients that look for a
  // host first will find one.
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  if (property == "RegisteredStatusNotifierItems") return string_array(registered_items());
  return nullptr;
}

// --- The notification server ------------------------------------------------------------------------

namespace {

// As with the watcher, this is the contract GDBus enforces: a Notify with other argument types
// never reaches on_method_call.
constexpr char const* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg name="app_name" type="s" direction="in"/>
      <arg name="replaces_id" type="u" direction="in"/>
      <arg name="app_icon" type="s" direction="in"/>
      <arg name="summary" type="s" direction="in"/>
      <arg name="body" type="s" direction="in"/>
      <arg name="actions" type="as" direction="in"/>
      <arg name="hints" type="a{sv}" direction="in"/>
      <arg name="expire_timeout" type="i" direction="in"/>
      <arg name="id" type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg name="id" type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg name="capabilities" type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg name="name" type="s" direction="out"/>
      <arg name="vendor" type="s" direction="out"/>
      <arg name="version" type="s" direction="out"/>
      <arg name="spec_version" type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg name="id" type="u"/><arg name="reason" type="u"/></signal>
    <signal name="ActionInvoked"><arg name="id" type="u"/><arg name="action_key" type="s"/></signal>
  </interface>
</node>)";

}  // namespace

struct FakeNotificationServer::State {
  mutable std::mutex mutex;
  std::vector<ReceivedNotification> received;  // guarded by mutex
  bool refuse = false;                         // guarded by mutex
  std::uint32_t last_id = 0;                   // guarded by mutex
};

tl::expected<std::unique_ptr<FakeNotificationServer>, std::string> FakeNotificationServer::start(
    std::string const& address) {
  std::unique_ptr<FakeNotificationServer> server(new FakeNotificationServer());
  server->m_state = std::make_shared<State>();
  if (auto served =
          server->serve(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", kNotificationsXml);
      !served)
    return tl::make_unexpected(std::move(served).error());
  return server;
}

FakeNotificationServer::~FakeNotificationServer() { finish(); }

std::vector<ReceivedNotification> FakeNotificationServer::notifications() const {
  std::lock_guard const lock(m_state->mutex);
  return m_state->received;
}

void FakeNotificationServer::refuse_notifications(bool refuse) {
  // The service thread reads the flag under the same lock; a change applies to each Notify that
  // gets the lock afterwards.
  std::lock_guard const lock(m_state->mutex);
  m_state->refuse = refuse;
}

GVariant* FakeNotificationServer::on_method_call(std::string const&, std::string const& method, GVariant* parameters,
                                                 std::string& error) {
  if (method == "Notify") {
    ReceivedNotification n;
    gchar const* app_name = nullptr;
    gchar const* app_icon = nullptr;
    gchar const* summary = nullptr;
    gchar const* body = nullptr;
    GVariant* actions = nullptr;
    GVariant* hints = nullptr;
    // The strings marked & are borrowed from parameters and copied below. The two values marked @
    // come with references of their own and are released once they are read.
    g_variant_get(parameters, "(&su&s&s&s@as@a{sv}i)", &app_name, &n.replaces_id, &app_icon, &summary, &body, &actions,
                  &hints, &n.expire_timeout);
    n.app_name = app_name;
    n.app_icon = app_icon;
    n.summary = summary;
    n.body = body;
    GVariantIter it;
    gchar const* action = nullptr;
    // The protocol sends actions as one flat list of key and label in turn, and it is kept so: one
    // action makes two entries.
    g_variant_iter_init(&it, actions);
    while (g_variant_iter_next(&it, "&s", &action)) n.actions.emplace_back(action);
    gchar const* key = nullptr;
    GVariant* value = nullptr;
    g_variant_iter_init(&it, hints);
    while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
      // Only hints that hold a string are kept; others, such as the urgency byte, are dropped.
      // Each round hands over a new reference to the value, so it is released either way.
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        n.string_hints[key] = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
    }
    g_variant_unref(actions);
    g_variant_unref(hints);
    std::lock_guard const lock(m_state->mutex);
    // Recorded before the refusal is looked at, so a test can see what was sent even when the
    // sender gets an error.
    m_state->received.push_back(std::move(n));
    if (m_state->refuse) {
      error = "the notification server refuses to show notifications";
      return nullptr;
    }
    // Raised before use, so the first id is 1; the protocol does not allow 0. A refused call uses
    // up no number, and replaces_id is only recorded: each accepted call gets the next id.
    return g_variant_new("(u)", ++m_state->last_id);
  }
  if (method == "CloseNotification") {
    guint32 id = 0;
    g_variant_get(parameters, "(u)", &id);
    // The id is not looked up, so closing an unknown one also gives the signal. It is emitted
    // before the method's reply is returned.
    emit("NotificationClosed", g_variant_new("(uu)", id, 3u));  // closed by a call
    return g_variant_new("()");
  }
  if (method == "GetCapabilities") {
    // The ^as format reads up to the null pointer. Only body is announced, so a client that asks
    // first learns of no support for actions.
    static gchar const* const capabilities[] = {"body", nullptr};
    return g_variant_new("(^as)", capabilities);
  }
  if (method == "GetServerInformation")
    return g_variant_new("(ssss)", "qc-fake-notifications", "Quorix Chat tests", "1.0", "1.2");
  error = "no method " + method;
  return nullptr;
}

// The description declares no properties, so there is none to answer.
GVariant* FakeNotificationServer::on_get_property(std::string const&) { return nullptr; }

}  // namespace qc::testing
