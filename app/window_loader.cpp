#include "app/window_loader.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdio>

#include "app/window_module.h"
#include "services/paths.h"
#include "ui/run_end.h"

#ifndef FRESHEN_WINDOW_MODULE_DIR
#define FRESHEN_WINDOW_MODULE_DIR "../lib/freshen"
#endif

namespace freshen {
namespace {

int Refuse(const std::string& why, RunMode mode) {
  std::fprintf(stderr,
               "freshen: cannot show the window: %s\nfreshen: run 'freshen --headless%s' to update without one\n",
               why.c_str(), mode == RunMode::kVerify ? " --verify" : "");
  return kExitUsage;
}

bool Exists(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0;
}

std::string LoaderError() {
  const char* error = ::dlerror();
  return error ? error : "unknown reason";
}

}  // namespace

std::vector<std::string> WindowModulePaths(const std::string& programDirectory) {
  const std::string installed = FRESHEN_WINDOW_MODULE_DIR;
  const std::string installedDir = installed.starts_with("/") ? installed : programDirectory + installed;
  return {programDirectory + kWindowModuleFileName, installedDir + "/" + kWindowModuleFileName};
}

int RunWindowModule(int argc, char** argv, RunMode mode) {
  std::string missing;
  for (const std::string& path : WindowModulePaths(ModuleDirectory())) {
    // An absolute path: the loader looks nowhere else for the module itself.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
      const std::string reason = LoaderError();
      // A module that is there but broken is reported, not passed over for another one.
      if (Exists(path)) return Refuse("its module " + path + " cannot be loaded: " + reason, mode);
      missing += (missing.empty() ? "" : "; ") + reason;
      continue;
    }
    ::dlerror();
    auto entry = reinterpret_cast<WindowEntry>(::dlsym(module, kWindowEntryName));
    if (!entry) return Refuse(path + " is not freshen's window module: " + LoaderError(), mode);
    const int status = entry(kWindowInterfaceVersion, argc, argv);
    if (status == kWindowWrongInterface) {
      return Refuse("its module " + path + " belongs to another version of freshen; install the matching one", mode);
    }
    // The module stays loaded: the toolkit's threads and handlers may outlive its entry.
    return status;
  }
  return Refuse("its module is not installed (" + missing + ")", mode);
}

}  // namespace freshen
