#pragma once

// D-Bus peers for tests of the desktop integration: a private message bus and two services that
// a desktop session normally runs, each answering from a thread of its own so that it serves a
// program that waits in a synchronous call on any of its threads.
//
//   auto bus = qc::testing::PrivateBus::start(dir);          // dbus-daemon, no service activation
//   setenv("DBUS_SESSION_BUS_ADDRESS", (*bus)->address().c_str(), 1);   // before GLib's first bus use
//
// GLib keeps one session connection per process, so a process has one such bus for all its tests;
// the services are per test (a finished service has released its name).
//   auto watcher = qc::testing::FakeStatusNotifierWatcher::start((*bus)->address());  // a tray host
//   auto daemon = qc::testing::FakeNotificationServer::start((*bus)->address());      // notifications
//   ...
//   daemon->notifications();   // every Notify call, in order
//
// The watcher owns org.kde.StatusNotifierWatcher and says a StatusNotifier host is registered;
// the notification server owns org.freedesktop.Notifications and records each notification.

#include <tl/expected.hpp>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

typedef struct _GVariant GVariant;

namespace qc::testing {

// A dbus-daemon of its own, listening below a folder of the test; ended (by its id) with the object.
class PrivateBus {
 public:
  // Writes its configuration to `folder` (which must exist) and starts the daemon.
  [[nodiscard]] static tl::expected<std::unique_ptr<PrivateBus>, std::string> start(
      std::filesystem::path const& folder);
  ~PrivateBus();
  PrivateBus(PrivateBus const&) = delete;
  PrivateBus& operator=(PrivateBus const&) = delete;

  // The address clients connect to (DBUS_SESSION_BUS_ADDRESS).
  [[nodiscard]] std::string const& address() const { return m_address; }
  // The bus's own id (org.freedesktop.DBus.GetId), to tell it from another bus.
  [[nodiscard]] std::string const& id() const { return m_id; }

 private:
  PrivateBus() = default;
  int m_pid = -1;
  std::string m_address;
  std::string m_id;
};

// One service on a bus: an object exported and a name owned, served on a thread of its own.
class BusService {
 public:
  virtual ~BusService();
  BusService(BusService const&) = delete;
  BusService& operator=(BusService const&) = delete;

 protected:
  BusService() = default;
  struct Impl;
  // Connects to `address`, exports `interface_xml` at `object_path` (methods answered by
  // on_method_call, properties read by on_get_property) and owns `name`; answers once the name is
  // owned, or why it is not.
  [[nodiscard]] tl::expected<void, std::string> serve(std::string const& address, std::string const& name,
                                                      std::string const& object_path, std::string const& interface_xml);
  // Ends the service thread; a derived class calls it in its destructor, before its members go.
  void finish();

  // On the service thread. The answer is a new (floating) GVariant: the method's reply tuple, or
  // null for a D-Bus error carrying `error`; the property's value, or null for no such property.
  virtual GVariant* on_method_call(std::string const& sender, std::string const& method, GVariant* parameters,
                                   std::string& error) = 0;
  virtual GVariant* on_get_property(std::string const& property) = 0;
  // Emits a signal of the exported interface (any thread); takes a floating `parameters`.
  void emit(std::string const& signal, GVariant* parameters);

 private:
  std::unique_ptr<Impl> m_impl;
};

class FakeStatusNotifierWatcher final : public BusService {
 public:
  [[nodiscard]] static tl::expected<std::unique_ptr<FakeStatusNotifierWatcher>, std::string> start(
      std::string const& address);
  ~FakeStatusNotifierWatcher() override;

  // Each RegisterStatusNotifierItem call as "<sender>" + the service or path it named.
  [[nodiscard]] std::vector<std::string> registered_items() const;

 private:
  FakeStatusNotifierWatcher() = default;
  GVariant* on_method_call(std::string const& sender, std::string const& method, GVariant* parameters,
                           std::string& error) override;
  GVariant* on_get_property(std::string const& property) override;

  struct State;
  std::shared_ptr<State> m_state;
};

struct ReceivedNotification {
  std::string app_name;
  std::uint32_t replaces_id = 0;
  std::string app_icon;
  std::string summary;
  std::string body;
  std::vector<std::string> actions;
  std::map<std::string, std::string> string_hints;  // the hints whose value is a string
  std::int32_t expire_timeout = -1;
};

class FakeNotificationServer final : public BusService {
 public:
  [[nodiscard]] static tl::expected<std::unique_ptr<FakeNotificationServer>, std::string> start(
      std::string const& address);
  ~FakeNotificationServer() override;

  // Every Notify call, in the order received (refused ones too).
  [[nodiscard]] std::vector<ReceivedNotification> notifications() const;
  // While set, Notify answers a D-Bus error, as a daemon that cannot show one does.
  void refuse_notifications(bool refuse);

 private:
  FakeNotificationServer() = default;
  GVariant* on_method_call(std::string const& sender, std::string const& method, GVariant* parameters,
                           std::string& error) override;
  GVariant* on_get_property(std::string const& property) override;

  struct State;
  std::shared_ptr<State> m_state;
};

}  // namespace qc::testing
