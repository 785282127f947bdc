#pragma once
// Loading a device plug-in the way the site-monitoring host does: dlopen,
// the exported get_providers, and the serial-device providers in its list.
#include <memory>
#include <string>
#include <vector>

#include "host/provider.h"
#include "host/smd_spdevice.h"

namespace site {

// Destroys a device through its virtual destructor (code of the plug-in, so
// the plug-in must still be loaded).
struct DeviceDeleter {
  void operator()(SMDSPDevice* d) const { delete d; }
};
using DevicePtr = std::unique_ptr<SMDSPDevice, DeviceDeleter>;

class PluginLibrary {
 public:
  PluginLibrary() = default;
  ~PluginLibrary();
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;

  // Loads the library and asks it for its providers. False with a one-line
  // reason when the file cannot be loaded, has no get_providers, or offers
  // no serial-device provider.
  bool open(const std::string& path, std::string& err);

  // Device types on offer (each serial provider's device, asked for its
  // DeviceType()), in the providers' order.
  const std::vector<std::string>& types() const { return types_; }

  // Creates a device of the given type; an empty type picks the only one
  // there is. nullptr with a reason for an unknown or ambiguous type.
  // Every device must be destroyed before this library is.
  DevicePtr create(const std::string& type, std::string& err) const;

  const std::string& path() const { return path_; }

 private:
  void* handle_ = nullptr;
  std::string path_;
  std::vector<std::shared_ptr<SMDSPDeviceProvider>> providers_;
  std::vector<std::string> types_;
};

// The plug-in of the same installation or build as a program in exe_dir:
// the installed plug-in folder's norv_538.so (../lib/norv_538/ or as the
// install layout sets it) when there is one, else the build tree's
// ../lib/norv_538.so.
std::string plugin_path_beside(const std::string& exe_dir);

// plugin_path_beside the folder of /proc/self/exe.
std::string default_plugin_path();

}  // namespace site
