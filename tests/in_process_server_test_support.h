// The server's controller in the test's own process, on a thread of its own, as the program's
// main thread runs it; the stop signal goes to that thread only.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <csignal>
#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "platform/host_events.h"
#include "platform/mounter.h"
#include "server/app/server_controller.h"

namespace vtx::testing {

class InProcessServer {
 public:
  // `mounter`: the one the server connects its network drives with (none: the system's).
  InProcessServer(std::string home, uint16_t port, std::shared_ptr<Mounter> mounter = nullptr) {
    auto started = ready_.get_future();
    thread_ =
        std::thread([this, home = std::move(home), port, mounter] { Run(home, port, mounter); });
    controller_ = started.get();
  }
  ~InProcessServer() {
    if (controller_) pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  ServerController* Controller() const { return controller_; }
  bool Running() const { return controller_ != nullptr; }

 private:
  void Run(const std::string& home, uint16_t port, std::shared_ptr<Mounter> mounter) {
    std::unique_ptr<HostEvents> events;
    std::unique_ptr<ServerController> controller;
    try {
      events = std::make_unique<HostEvents>();
      ControllerSetup setup;
      setup.home = home;
      setup.listen_address = "127.0.0.1";
      setup.port = port;
      setup.mounter = std::move(mounter);
      controller = std::make_unique<ServerController>(setup, *events);
      if (!controller->StartUp()) controller.reset();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
      controller.reset();
    }
    ready_.set_value(controller.get());
    if (!controller) return;
    controller->RunLoop();
    controller->Close();
  }

  std::promise<ServerController*> ready_;
  ServerController* controller_ = nullptr;
  std::thread thread_;  // joined by the destructor, after its loop was told to stop
};

}  // namespace vtx::testing
