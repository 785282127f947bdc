/*
 * Maps a plug-in into the process, keeps its usable providers and makes devices from them on
 * request. open fills providers_ and types_ in step, so one index names both a type and its maker,
 * and create looks the type up there. The path helpers choose a default library from the running
 * program's folder.
 */
#include "site/plugin_loader.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <exception>

namespace site {

PluginLibrary::~PluginLibrary() {
  // The providers' destructors are code of the plug-in, so they must run before dlclose unmaps it.
  providers_.clear();
  if (handle_) dlclose(handle_);
}

bool PluginLibrary::open(const std::string& path, std::string& err) {
  if (handle_) {
    err = "a plug-in is already loaded";
    return false;
  }
  dlerror();
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    err = "cannot load plug-in " + path + ": " + (e ? e : "unknown error");
    return false;
  }
  dlerror();
  void* sym = dlsym(h, "get_providers");
  if (!sym) {
    dlclose(h);
    err = path + " is not a device plug-in (no get_providers)";
    return false;
  }
  // Kept before entry runs, so the library stays loaded while a caught exception's text is read,
  // and the destructor closes it.
  handle_ = h;
  path_ = path;
  const auto entry = reinterpret_cast<get_providers_fn>(sym);
  std::vector<std::shared_ptr<Provider>> list;
  try {
    list = entry();
    for (const auto& p : list) {
      // Null for a provider of another kind, which is skipped rather than refused.
      auto sp = std::dynamic_pointer_cast<SMDSPDeviceProvider>(p);
      if (!sp) continue;
      // A throwaway device, made only to learn its type name; it is destroyed at the end of this
      // pass.
      DevicePtr probe(sp->create());
      if (!probe) continue;
      types_.push_back(probe->DeviceType());
      providers_.push_back(sp);
    }
  } catch (const std::exception& e) {
    err = "plug-in " + path + " failed while listing its devices: " + e.what();
    return false;
  } catch (...) {
    err = "plug-in " + path + " failed while listing its devices";
    return false;
  }
  if (providers_.empty()) {
    err = "plug-in " + path + " offers no serial device type";
    return false;
  }
  return true;
}

DevicePtr PluginLibrary::create(const std::string& type, std::string& err) const {
  std::string offered;
  for (const auto& t : types_) offered += (offered.empty() ? "" : ", ") + t;
  // One past the last index stands for not found.
  std::size_t pick = providers_.size();
  if (type.empty()) {
    if (providers_.size() != 1) {
      err = "plug-in " + path_ + " offers several device types (" + offered +
            "): choose one with --type";
      return nullptr;
    }
    pick = 0;
  } else {
    // The first match wins when two providers report the same type.
    for (std::size_t i = 0; i < types_.size(); ++i)
      if (types_[i] == type) {
        pick = i;
        break;
      }
    if (pick == providers_.size()) {
      err = "plug-in " + path_ + " has no device type \"" + type + "\" (it offers: " + offered + ")";
      return nullptr;
    }
  }
  try {
    DevicePtr d(providers_[pick]->create());
    if (!d) err = "plug-in " + path_ + " did not create a device";
    return d;
  } catch (const std::exception& e) {
    err = "plug-in " + path_ + " failed to create a device: " + e.what();
  } catch (...) {
    err = "plug-in " + path_ + " failed to create a device";
  }
  return nullptr;
}

// Where an installed program's plug-in folder is, relative to the program's
// folder (set by the build from the install layout).
#ifndef NORV_PLUGIN_DIR_FROM_BIN
#define NORV_PLUGIN_DIR_FROM_BIN "../lib/norv_538"
#endif

std::string plugin_path_beside(const std::string& exe_dir) {
  const std::string installed = exe_dir + "/" NORV_PLUGIN_DIR_FROM_BIN "/norv_538.so";
  if (access(installed.c_str(), F_OK) == 0) return installed;
  return exe_dir + "/../lib/norv_538.so";
}

std::string default_plugin_path() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "norv_538.so";
  // readlink writes no terminating NUL, so the length comes from n; /opt/x/bin/prog then gives the
  // folder /opt/x/bin.
  std::string exe(buf, static_cast<std::size_t>(n));
  const auto slash = exe.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
  return plugin_path_beside(dir);
}

}  // namespace site
