// The plug-in's only exported symbol.
#include <memory>
#include <vector>

#include "host/provider.h"
#include "plugin/norv_538_provider.h"

// Each call returns a new list with one new provider; extern "C" keeps the exported name
// unmangled.
extern "C" __attribute__((visibility("default"))) std::vector<std::shared_ptr<Provider>>
get_providers() {
  std::vector<std::shared_ptr<Provider>> list;
  list.push_back(std::static_pointer_cast<Provider>(std::make_shared<norv_538Provider>()));
  return list;
}
