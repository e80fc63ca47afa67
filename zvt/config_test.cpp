#include "zvt/config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.hpp"
#include "testing/run/zvt_run.hpp"

namespace zvt::cli {
namespace {

// Every test starts from a clean environment and a temporary HOME.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
    old_home_ = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", home_.path().c_str(), 1);
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
    setenv("HOME", old_home_.c_str(), 1);
  }
  Config parse(const std::vector<std::string>& args) {
    std::string err;
    auto c = ParseConfig(args, &err);
    EXPECT_TRUE(c) << err;
    return c ? *c : Config{};
  }
  static constexpr const char* kVars[] = {"KG_INSTANCE", "KG_MODE", "KG_ADDR", "KG_PATH", "KG_INSECURE",
                                          "KG_RELAY_URL", "KG_RELAY_ADVERTISE", "KG_PIN_CODE", "KG_PIN_SECRET",
                                          "KG_STATE", "KG_STREAM", "ZVT_AUTO_UPDATE", "KG_BROWSE_ROOT"};
  testing::TempHome home_;
  std::string old_home_;
};

TEST_F(ConfigTest, Defaults) {
  Config c = parse({});
  EXPECT_EQ(c.Mode, "direct");  // no relay is built in
  EXPECT_EQ(c.Addr, "0.0.0.0:7280");
  EXPECT_EQ(c.Path, "/ws");
  EXPECT_EQ(c.RelayURL, "");
  EXPECT_TRUE(c.StreamMode);
  EXPECT_TRUE(c.AutoUpdate);
  EXPECT_FALSE(c.Insecure);
  EXPECT_EQ(c.PermissionMode, "acceptEdits");
  EXPECT_EQ(c.ClaudeBin, "claude");
  EXPECT_EQ(c.BrowseRoot, home_.path());
  EXPECT_EQ(c.StatePath, home_.path() + "/.kiln-gate/windows.json");
  EXPECT_TRUE(c.explicitFlags.empty());
}

TEST_F(ConfigTest, FlagForms) {
  Config c = parse({"--addr", "127.0.0.1:1", "-path=/x", "-insecure", "--stream=false", "-json=true", "rest", "-mode", "relay"});
  EXPECT_EQ(c.Addr, "127.0.0.1:1");
  EXPECT_EQ(c.Path, "/x");
  EXPECT_TRUE(c.Insecure);
  EXPECT_FALSE(c.StreamMode);
  EXPECT_TRUE(c.JSON);
  EXPECT_EQ(c.Mode, "direct");  // parsing stopped at "rest"
  EXPECT_TRUE(c.Explicit("addr"));
  EXPECT_FALSE(c.Explicit("mode"));
}

TEST_F(ConfigTest, FlagErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"-version"}, "flag provided but not defined: -version"},
      {{"-addr"}, "flag needs an argument: -addr"},
      {{"-insecure=maybe"}, "invalid boolean value \"maybe\" for -insecure"},
      {{"-h"}, "Usage of kiln-gate:"},
      {{"---x"}, "bad flag syntax: ---x"},
  };
  for (const auto& c : cases) {
    std::string err;
    auto r = ParseConfig(c.args, &err);
    EXPECT_FALSE(r) << c.args[0];
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
    EXPECT_NE(err.find("Usage of kiln-gate:"), std::string::npos);
  }
}

TEST_F(ConfigTest, EnvironmentSwitches) {
  struct Case {
    const char* var;
    const char* value;
    bool Config::*field;
    bool want;
  } cases[] = {
      {"KG_STREAM", "false", &Config::StreamMode, true},
      {"KG_STREAM", "0", &Config::StreamMode, false},
      {"ZVT_AUTO_UPDATE", "0", &Config::AutoUpdate, false},
      {"ZVT_AUTO_UPDATE", "no", &Config::AutoUpdate, true},
      {"KG_INSECURE", "1", &Config::Insecure, true},
      {"KG_INSECURE", "yes", &Config::Insecure, true},
      {"KG_INSECURE", "0", &Config::Insecure, false},
      {"KG_INSECURE", "FALSE", &Config::Insecure, false},
      {"KG_INSECURE", "Off", &Config::Insecure, false},
      {"KG_INSECURE", "no", &Config::Insecure, false},
  };
  for (const auto& c : cases) {
    setenv(c.var, c.value, 1);
    EXPECT_EQ(parse({}).*c.field, c.want) << c.var << "=" << c.value;
    unsetenv(c.var);
  }
}

TEST_F(ConfigTest, RelayOffAndMode) {
  EXPECT_EQ(parse({"-relay-url", "off"}).RelayURL, "");
  EXPECT_EQ(parse({"-relay-url", "off"}).Mode, "direct");
  EXPECT_EQ(parse({"-relay-url", "OFF"}).RelayURL, "OFF");
  EXPECT_EQ(parse({"-relay-url", "OFF"}).Mode, "both");
  setenv("KG_RELAY_URL", "none", 1);
  EXPECT_EQ(parse({}).RelayURL, "");
  setenv("KG_RELAY_URL", "wss://127.0.0.1:9", 1);
  EXPECT_EQ(parse({}).Mode, "both");
  EXPECT_EQ(parse({"-mode", "relay"}).Mode, "relay");
}

TEST_F(ConfigTest, InstanceNames) {
  EXPECT_EQ(parse({"-instance", "work"}).StatePath, home_.path() + "/.kiln-gate-work/windows.json");
  EXPECT_EQ(parse({"-instance", "work", "-state", "/tmp/s.json"}).StatePath, "/tmp/s.json");
  setenv("KG_STATE", "/tmp/env.json", 1);
  EXPECT_EQ(parse({"-instance", "work"}).StatePath, "/tmp/env.json");

  struct Case {
    std::string name;
    std::string err;
  } cases[] = {
      {std::string(32, 'a'), ""},
      {"w_0-k", ""},
      {std::string(33, 'a'), "-instance \"" + std::string(33, 'a') + "\": name is too long (max 32 characters)"},
      {"a.b", "-instance \"a.b\": use letters, digits, - and _ only (it becomes a directory name)"},
      {"", "-instance: name must not be empty"},
  };
  for (const auto& c : cases) {
    auto st = validInstanceName(c.name);
    if (c.err.empty()) EXPECT_TRUE(st) << c.name;
    else EXPECT_EQ(st ? "" : st.error().message(), c.err);
  }
  std::string err;
  auto r = ParseConfig({"-instance", "a.b"}, &err);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), cases[3].err);
}

TEST_F(ConfigTest, InstanceOf) {
  EXPECT_EQ(InstanceOf({"-addr", "x", "--instance=work"}), "work");
  EXPECT_EQ(InstanceOf({"-instance", "a", "-instance", "b"}), "a");
  EXPECT_EQ(InstanceOf({"--instance", "two"}), "two");
  EXPECT_EQ(InstanceOf({"-instance"}), "");
  setenv("KG_INSTANCE", "env", 1);
  EXPECT_EQ(InstanceOf({"-instance"}), "env");
  EXPECT_EQ(InstanceOf({"-instancex=1"}), "env");
}

TEST_F(ConfigTest, DaemonJSONFormatAndMode) {
  Config c = parse({"-relay-url", "off", "-pin-code", "12345678"});
  ASSERT_TRUE(base::make_dirs(base::dir_name(c.StatePath)));
  ASSERT_TRUE(saveDaemonConfig(c, {"-relay-url", "off", "-pin-code", "12345678"}));
  auto text = base::read_file(daemonCfgPath(c));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{\n \"args\": [\n  \"-relay-url\",\n  \"off\",\n  \"-pin-code\",\n  \"12345678\"\n ],\n"
                   " \"addr\": \"0.0.0.0:7280\",\n \"path\": \"/ws\",\n \"mode\": \"direct\",\n \"relayUrl\": \"\",\n"
                   " \"pinCode\": \"12345678\"\n}");
  struct stat st{};
  ASSERT_EQ(stat(daemonCfgPath(c).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// flag > environment > daemon.json > built-in, for each of the saved settings.
TEST_F(ConfigTest, Precedence) {
  {
    Config saved = parse({});
    saved.Addr = "0.0.0.0:9000";
    saved.Path = "/saved";
    saved.Mode = "relay";
    saved.RelayURL = "";
    saved.PinCode = "87654321";
    ASSERT_TRUE(base::make_dirs(base::dir_name(saved.StatePath)));
    ASSERT_TRUE(saveDaemonConfig(saved, {"-addr", "0.0.0.0:9000"}));
  }
  struct Case {
    std::vector<std::string> args;
    const char* env;  // "NAME=value" or null
    std::string Config::*field;
    std::string want;
  } cases[] = {
      {{}, nullptr, &Config::Addr, "0.0.0.0:9000"},
      {{"-addr", "0.0.0.0:1"}, nullptr, &Config::Addr, "0.0.0.0:1"},
      {{}, "KG_ADDR=0.0.0.0:2", &Config::Addr, "0.0.0.0:2"},
      {{}, nullptr, &Config::Path, "/saved"},
      {{}, nullptr, &Config::Mode, "relay"},
      {{"-mode", "both"}, nullptr, &Config::Mode, "both"},
      {{}, nullptr, &Config::PinCode, "87654321"},
      {{}, nullptr, &Config::RelayAdvertise, ""},
      {{}, "KG_RELAY_URL=wss://127.0.0.1:1", &Config::RelayURL, "wss://127.0.0.1:1"},
      {{"-relay-url", "wss://127.0.0.1:2"}, nullptr, &Config::RelayURL, "wss://127.0.0.1:2"},
  };
  for (const auto& c : cases) {
    std::string name, value;
    if (c.env) {
      std::string kv = c.env;
      name = kv.substr(0, kv.find('='));
      value = kv.substr(kv.find('=') + 1);
      setenv(name.c_str(), value.c_str(), 1);
    }
    Config got = parse(c.args);
    applySavedDaemonConfig(got);
    EXPECT_EQ(got.*c.field, c.want) << (c.args.empty() ? "" : c.args[0]) << " " << (c.env ? c.env : "");
    if (c.env) unsetenv(name.c_str());
  }

  // The saved empty relay (it was off) wins over the built-in one.
  Config off = parse({});
  off.RelayURL = "wss://127.0.0.1:3";
  applySavedDaemonConfig(off);
  EXPECT_EQ(off.RelayURL, "");
}

TEST_F(ConfigTest, UnreadableDaemonJSONIsAbsent) {
  Config c = parse({});
  ASSERT_TRUE(base::make_dirs(base::dir_name(c.StatePath)));
  for (const char* text : {"{not json", "[]", "{\"args\": 5}"}) {
    ASSERT_TRUE(base::write_file_atomic(daemonCfgPath(c), text));
    EXPECT_FALSE(loadDaemonConfig(c)) << text;
    Config got = parse({});
    applySavedDaemonConfig(got);
    EXPECT_EQ(got.Addr, "0.0.0.0:7280");
  }
  ASSERT_TRUE(base::write_file_atomic(daemonCfgPath(c), R"({"ADDR":"0.0.0.0:5","extra":1})"));
  Config got = parse({});
  applySavedDaemonConfig(got);
  EXPECT_EQ(got.Addr, "0.0.0.0:5");
}

TEST_F(ConfigTest, MergeSpawnArgsAndReuse) {
  using V = std::vector<std::string>;
  savedDaemon s;
  s.args = {"-addr", "0.0.0.0:7300"};
  EXPECT_EQ(mergeSpawnArgs(std::nullopt, V{"-x"}), V{"-x"});
  EXPECT_EQ(mergeSpawnArgs(savedDaemon{}, V{"-x"}), V{"-x"});
  EXPECT_EQ(mergeSpawnArgs(s, V{}), s.args);
  EXPECT_EQ(mergeSpawnArgs(s, s.args), s.args);
  EXPECT_EQ(mergeSpawnArgs(s, (V{"-addr", "0.0.0.0:7400"})), (V{"-addr", "0.0.0.0:7300", "-addr", "0.0.0.0:7400"}));
  savedDaemon twice;
  twice.args = {"-a", "-b", "-a", "-b"};
  EXPECT_EQ(mergeSpawnArgs(twice, (V{"-a", "-b"})), (V{"-a", "-b"}));

  Config c = parse({});
  EXPECT_EQ(describeReuse(c, {}), "");
  ASSERT_TRUE(base::make_dirs(base::dir_name(c.StatePath)));
  ASSERT_TRUE(saveDaemonConfig(c, {"-addr", "0.0.0.0:9000", "-insecure"}));
  EXPECT_EQ(describeReuse(c, {}), "(reusing the previous start flags: -addr 0.0.0.0:9000 -insecure)");
  EXPECT_EQ(describeReuse(c, {"-insecure"}), "");
}

}  // namespace
}  // namespace zvt::cli
