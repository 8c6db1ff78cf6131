#include "plugin/entry_point.h"

#include <dlfcn.h>
#include <sys/auxv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <system_error>

#include "plugin/tracer_factory.h"
#include "vostrel_sensor.h"

extern "C" char* __progname;

// The build reads the interface version from the package's headers; headers
// found elsewhere (an include path of the environment) must agree with it.
static_assert(OPENTRACING_ABI_VERSION[0] - '0' == VOSTREL_OPENTRACING_ABI && OPENTRACING_ABI_VERSION[1] == '\0',
              "the OpenTracing headers compiled against are not the ones the build read its interface version from");

namespace vostrel {

namespace {

void fail(const char* message) noexcept {
  std::fwrite(message, 1, std::strlen(message), stderr);
  std::terminate();
}

// NGINX writes its process title ("nginx: master process /usr/sbin/nginx")
// over its argument strings before it starts its workers and before any
// reload: __progname (argv[0] past its directories) then reads part of the
// title, or all of it, under any name. Its master loads the library while
// reading its configuration, before the title, and keeps it, so the name is
// read then: its reloads and workers decide as its start and its
// configuration test did. Loaded after the title, the library goes by the
// file the process was started from, which lies past the arguments and the
// environment, where the title does not reach; when that was a descriptor
// (fexecve, as systemd starts services), the title counts.
bool startedAsNginx() noexcept {
  const char* name = __progname;
  const char* invocation = program_invocation_name;
  if (invocation != nullptr && std::strncmp(invocation, "nginx: ", 7) == 0) {
    const auto* file = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (file == nullptr || std::strncmp(file, "/dev/fd/", 8) == 0) return true;
    const char* slash = std::strrchr(file, '/');
    name = slash != nullptr ? slash + 1 : file;
  }
  return name != nullptr && std::strncmp(name, "nginx", 5) == 0;
}

const bool nginxHost = startedAsNginx();

// Only an NGINX host is checked: its module must match this library's
// layout, any other host just uses the OpenTracing interfaces.
void checkHostModule() noexcept {
  if (!nginxHost) return;
  void* symbol = dlsym(RTLD_DEFAULT, "ngx_get_vostrel_version");
  if (symbol == nullptr) {
    fail("To avoid segfaults and incompatibilities, the Vostrel variant of the "
         "ngx_http_opentracing_module is required in the same version as libvostrel_sensor.\n");
  }
  const int version = reinterpret_cast<int (*)()>(symbol)();
  if (version != expectedHostModuleVersion) {
    std::fprintf(stderr,
                 "Version of ngx_http_opentracing_module does not match libvostrel_sensor: "
                 "%u instead of %u. Please keep them in sync.\n",
                 static_cast<unsigned>(version), static_cast<unsigned>(expectedHostModuleVersion));
    std::terminate();
  }
}

// The file this copy was loaded from, as it was then. The library is never
// unloaded, so a host that loads the same path again gets this copy again,
// also after a package upgrade renamed a new file over the path.
struct LoadedFile {
  const char* path = nullptr;  // the loader's own name of the object: lives as long as it does
  dev_t device = 0;
  ino_t inode = 0;
};

LoadedFile fileAtLoad() noexcept {
  LoadedFile file;
  Dl_info info{};
  struct stat status {};
  // A relative name would be looked up from whatever directory the host is
  // in by the next load.
  if (dladdr(reinterpret_cast<void*>(&makeTracerFactory), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] == '/' && stat(info.dli_fname, &status) == 0) {
    file.path = info.dli_fname;
    file.device = status.st_dev;
    file.inode = status.st_ino;
  }
  return file;
}

const LoadedFile loadedFile = fileAtLoad();

// An operator who upgraded the package and reloaded the host would otherwise
// believe the new build runs.
void noteReplacedFile() noexcept {
  if (loadedFile.path == nullptr) return;
  struct stat status {};
  if (stat(loadedFile.path, &status) == 0) {
    if (status.st_dev == loadedFile.device && status.st_ino == loadedFile.inode) return;
  } else if (errno != ENOENT) {
    return;
  }
  std::fprintf(stderr,
               "%s is no longer the file this process loaded: v%s keeps running here until the host is "
               "restarted.\n",
               loadedFile.path, sensorVersion);
}

}  // namespace

int makeTracerFactory(const char* opentracing_version, const char* opentracing_abi_version,
                      const void** error_category, void* error_message,
                      void** tracer_factory) noexcept {
  try {
    if (opentracing_version == nullptr || opentracing_abi_version == nullptr ||
        error_category == nullptr || error_message == nullptr || tracer_factory == nullptr) {
      fail("`opentracing_version`, `opentracing_abi_version`, `error_message`, "
           "`error_category`, and `tracer_factory` must be non-null.\n");
    }
    if (std::strcmp(opentracing_abi_version, OPENTRACING_ABI_VERSION) != 0) {
      *error_category = static_cast<const void*>(&opentracing::dynamic_load_error_category());
      auto& message = *static_cast<std::string*>(error_message);
      message = "incompatible OpenTracing ABI versions; expected " OPENTRACING_ABI_VERSION
                " but got ";
      message.append(opentracing_abi_version);
      return opentracing::incompatible_library_versions_error.value();
    }
    checkHostModule();
    std::fprintf(stderr, "Vostrel C++ Sensor v%s has been loaded.\n", sensorVersion);
    noteReplacedFile();
    opentracing::TracerFactory* factory = new TracerFactory();
    *tracer_factory = static_cast<void*>(factory);
    return 0;
  } catch (const std::bad_alloc&) {
    *error_category = static_cast<const void*>(&std::generic_category());
    return ENOMEM;
  }
}

}  // namespace vostrel

// The export map keeps this the library's only dynamic symbol.
OPENTRACING_DECLARE_IMPL_FACTORY(vostrel::makeTracerFactory)
