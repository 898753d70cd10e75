/*
 * Makes the built-in application context and runs a context builder on a thread of its own with a
 * large stack. A Job on the caller's stack carries the builder in and the result out; the caller
 * waits for the thread to end before it reads the result, so the Job outlives its use.
 */
#include "lib/app_context.h"

#include "platform/known_folders/identity.h"

#include <pthread.h>

#include <optional>

namespace qc::lib {

AppContext builtin_app_context() {
  AppContext c;
  c.product_name = std::string(platform::kProductName);
  c.identifier = std::string(platform::kAppIdentifier);
  c.version = QC_APP_VERSION;
  shell::WindowConfig main;
  main.label = "main";
  main.title = c.product_name;
  main.width = 1200;
  main.height = 800;
  main.min_width = 1024;
  main.min_height = 740;
  c.windows.push_back(main);
  return c;
}

namespace {

struct Job {
  std::function<tl::expected<AppContext, std::string>()> const* build;
  std::optional<tl::expected<AppContext, std::string>> result;
};

void* run_job(void* arg) {
  auto* job = static_cast<Job*>(arg);
  // The name has 14 characters; Linux allows 15.
  pthread_setname_np(pthread_self(), "qc-app-context");
  // An exception that left the thread function would end the whole process. Each one becomes an
  // error result instead, so the optional is filled whenever this function returns.
  try {
    job->result = (*job->build)();
  } catch (std::exception const& e) {
    job->result = tl::make_unexpected(std::string(e.what()));
  } catch (...) {
    job->result = tl::make_unexpected(std::string("unknown error"));
  }
  return nullptr;
}

}  // namespace

tl::expected<AppContext, std::string> build_on_large_stack(
    std::function<tl::expected<AppContext, std::string>()> const& build) {
  Job job{&build, std::nullopt};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return tl::make_unexpected(std::string("unable to create thread with 8MiB stack"));
  pthread_attr_setstacksize(&attr, kContextStackSize);
  pthread_t thread;
  int const made = pthread_create(&thread, &attr, &run_job, &job);
  // The attributes matter only while the thread is made, so they can go before the join.
  pthread_attr_destroy(&attr);
  if (made != 0) return tl::make_unexpected(std::string("unable to create thread with 8MiB stack"));
  pthread_join(thread, nullptr);
  return std::move(*job.result);
}

}  // namespace qc::lib
