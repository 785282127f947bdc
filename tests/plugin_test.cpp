// The plug-in as the host loads it: dlopen, the one exported entry, the
// factory, and the defaults of a new device.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/provider.h"
#include "host/smd_spdevice.h"

namespace {

class PluginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle = ::dlopen(NORV_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << ::dlerror();
    entry = reinterpret_cast<get_providers_fn>(::dlsym(handle, "get_providers"));
    ASSERT_NE(entry, nullptr) << ::dlerror();
  }
  void TearDown() override {
    if (handle) ::dlclose(handle);
  }
  std::unique_ptr<SMDSPDevice> make() {
    auto providers = entry();
    auto* p = dynamic_cast<SMDSPDeviceProvider*>(providers.at(0).get());
    return std::unique_ptr<SMDSPDevice>(p ? p->create() : nullptr);
  }

  void* handle = nullptr;
  get_providers_fn entry = nullptr;
};

TEST_F(PluginTest, EachCallMakesANewProviderInAListOfOne) {
  auto a = entry();
  auto b = entry();
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a[0].get(), b[0].get());
  EXPECT_NE(dynamic_cast<SMDSPDeviceProvider*>(a[0].get()), nullptr);
}

TEST_F(PluginTest, DevicesAreIndependent) {
  auto d1 = make();
  auto d2 = make();
  ASSERT_TRUE(d1 && d2);
  EXPECT_NE(d1.get(), d2.get());
  d1->data_id = 11;
  d1->baud_rate = 19200;
  d1->threshold_levels["x"] = 3;
  EXPECT_EQ(d2->data_id, 0u);
  EXPECT_EQ(d2->baud_rate, 9600);
  EXPECT_TRUE(d2->threshold_levels.empty());
  // Each keeps its own record: a 1712-byte image loaded into one is not
  // seen by the other.
  std::string image(1712, '\x5A');
  EXPECT_TRUE(d1->LoadFromCache(image));
  EXPECT_TRUE(d1->data_valid);
  EXPECT_FALSE(d2->data_valid);
}

TEST_F(PluginTest, NewDeviceDefaults) {
  auto d = make();
  ASSERT_TRUE(d);
  EXPECT_EQ(d->DeviceType(), "norv_538");
  EXPECT_TRUE(d->IsSupportDevice("norv_538"));
  EXPECT_FALSE(d->data_valid);
  EXPECT_EQ(d->baud_rate, 9600);
  EXPECT_FALSE(d->IsProcessing());
  EXPECT_FALSE(d->RefreshStatus()) << "no port yet";
  // The control-result query of a new device reads -1.
  int out = 0, out_len = 0;
  EXPECT_EQ(d->DeviceIoControl(0, nullptr, 0, &out, 4, out_len), 0);
  EXPECT_EQ(out_len, 4);
  EXPECT_EQ(out, -1);
  // A new device has no data: queries are refused as not ready.
  try {
    d->Get_Value(0, "out_v");
    ADD_FAILURE() << "query answered before any round";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "数据未就绪");
  }
}

TEST(PluginSymbols, OnlyGetProvidersIsExported) {
  const std::string cmd = std::string("nm -D --defined-only ") + NORV_PLUGIN_PATH + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> functions;
  char line[1024];
  while (std::fgets(line, sizeof line, p)) {
    char addr[64], type[8], name[900];
    if (std::sscanf(line, "%63s %7s %899s", addr, type, name) == 3 && (type[0] == 'T'))
      functions.insert(name);
  }
  ASSERT_EQ(::pclose(p), 0) << "nm failed";
  functions.erase("_init");
  functions.erase("_fini");
  EXPECT_EQ(functions, std::set<std::string>{"get_providers"});
}

}  // namespace
