// The console inside a running VTXServer: the password that vtxtool sets is the only one that
// signs in, and the settings file holds nothing that gives it back.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "platform/ini_file.h"
#include "platform/loopback_port_test_support.h"
#include "server/app/console_password.h"
#include "tests/server_test_support.h"

namespace vtx {
namespace {

using namespace std::chrono_literals;

std::string FileText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ConsoleE2e, ThePasswordSetByVtxtoolSignsInToTheRunningServer) {
  testing::ServerHome home;
  const uint16_t port = testing::FreePort();
  IniFile(home / "VTXServer.ini").WriteInteger("Console", "Port", port);
  IniFile(home / "VTXServer.ini").WriteInteger("Console", "Enabled", 1);
  ASSERT_EQ(::chmod((home / "VTXServer.ini").c_str(), 0644), 0);
  testing::ToolRun set =
      testing::RunVtxtool("console password --catalog " + home.Path(), "Hasło-Konsoli");
  ASSERT_EQ(set.code, 0) << set.output;
  const std::string ini = FileText(home / "VTXServer.ini");
  EXPECT_EQ(ini.find("Hasło-Konsoli"), std::string::npos) << ini;
  EXPECT_NE(ini.find("PasswordHash=pbkdf2-sha256$"), std::string::npos) << ini;
  struct stat st {};
  ASSERT_EQ(::stat((home / "VTXServer.ini").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "only its owner may read the hash";

  auto server = home.Start();
  ASSERT_TRUE(server->WaitForOutput("Konsola: http://127.0.0.1:" + std::to_string(port) + "/"))
      << server->Output();
  httplib::Client client("127.0.0.1", port);
  struct Case {
    const char* password;
    int status;
  } cases[] = {{"hasło-konsoli", 401}, {"", 401}, {"Hasło-Konsoli", 200}};
  for (const Case& c : cases) {
    auto answer = client.Post("/api/session", nlohmann::json{{"password", c.password}}.dump(),
                              "application/json");
    ASSERT_TRUE(answer) << c.password;
    EXPECT_EQ(answer->status, c.status) << c.password;
  }
  EXPECT_EQ(server->Stop(), 0) << server->Output();
}

}  // namespace
}  // namespace vtx
