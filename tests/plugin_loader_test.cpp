// Loading a device plug-in: the built plug-in and the files that are not one.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include <unistd.h>

#include "site/plugin_loader.h"

namespace {

// Opens plug-in files through site::PluginLibrary and checks what a good one offers and how others
// are refused. A library is opened first and then asked for devices by type; failure shows as
// false or an empty pointer, with the reason in err. lib_dir() cuts the built plug-in's path at
// its last slash, to find another library in the same folder.
std::string lib_dir() {
  const std::string p = NORV_PLUGIN_PATH;
  return p.substr(0, p.rfind('/'));
}

TEST(PluginLoader, TheBuiltPluginOffersItsDeviceType) {
  site::PluginLibrary lib;
  std::string err;
  ASSERT_TRUE(lib.open(NORV_PLUGIN_PATH, err)) << err;
  ASSERT_EQ(lib.types().size(), 1u);
  EXPECT_EQ(lib.types()[0], "norv_538");
  // An empty type is accepted too and yields the one type on offer.
  for (const std::string type : {"", "norv_538"}) {
    site::DevicePtr d = lib.create(type, err);
    ASSERT_TRUE(d) << err;
    EXPECT_EQ(d->DeviceType(), "norv_538");
  }
  // Two devices are two objects.
  site::DevicePtr a = lib.create("", err), b = lib.create("", err);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a.get(), b.get());
}

TEST(PluginLoader, AnUnknownTypeNamesWhatIsOffered) {
  site::PluginLibrary lib;
  std::string err;
  ASSERT_TRUE(lib.open(NORV_PLUGIN_PATH, err)) << err;
  EXPECT_FALSE(lib.create("norv_539", err));
  EXPECT_NE(err.find("no device type \"norv_539\" (it offers: norv_538)"), std::string::npos)
      << err;
}

TEST(PluginLoader, FilesThatAreNotAPluginAreRefused) {
  char dir[] = "/tmp/norv_plugin_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string text = std::string(dir) + "/fake.so";
  // The temporary stream closes at the end of this statement, so the text is in the file before
  // open() reads it.
  std::ofstream(text) << "not an ELF file\n";
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {std::string(dir) + "/missing.so", "cannot load plug-in"},
      {text, "cannot load plug-in"},
      // A real library, but without the entry.
      {lib_dir() + "/libsmdhost.so", "is not a device plug-in (no get_providers)"},
  };
  for (const auto& c : cases) {
    site::PluginLibrary lib;
    std::string err;
    EXPECT_FALSE(lib.open(c.path, err)) << c.path;
    EXPECT_NE(err.find(c.message), std::string::npos) << c.path << " -> " << err;
    EXPECT_NE(err.find(c.path), std::string::npos) << err;
    // After a failed open there is nothing to create from, not even with the empty type.
    EXPECT_FALSE(lib.create("", err));
  }
  // The file goes first, because rmdir removes only an empty folder.
  std::remove(text.c_str());
  rmdir(dir);
}

TEST(PluginLoader, DefaultPathIsTheLibFolderBesideTheProgram) {
  const std::string p = site::default_plugin_path();
  char exe[4096];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  // readlink adds no terminating zero, so the string is built from the returned length.
  std::string dir(exe, static_cast<std::size_t>(n));
  dir = dir.substr(0, dir.rfind('/'));
  EXPECT_EQ(p, dir + "/../lib/norv_538.so");
}

}  // namespace
