// The simulated unit's sources land in this folder.
namespace norvsim {
int library_version() { return 1; }
}  // namespace norvsim
