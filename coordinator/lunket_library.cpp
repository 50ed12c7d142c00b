// Loading Lunket and calling it.
#include "coordinator/lunket_library.h"

#include <dlfcn.h>

#include <cstdlib>

#include "coordinator/coordinator_error.h"

namespace morve::coordinator {

namespace {

// The exported function `name` of the loaded library, as the header types it.
template <typename Function>
Function symbol(void* module, const char* name) {
  // A missing name comes back as a null pointer, which the constructor tests.
  return reinterpret_cast<Function>(::dlsym(module, name));
}

}  // namespace

LunketLibrary::LunketLibrary(const std::string& path) {
  // RTLD_NOW makes an unresolved symbol fail here rather than in the middle of a batch; RTLD_LOCAL
  // keeps the library's symbols from libraries loaded later.
  module_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module_ == nullptr) {
    const char* reason = ::dlerror();
    throw CoordinatorError(CoordinatorErrorCode::serialAdapter,
                           "cannot load " + path + ": " + (reason != nullptr ? reason : "unknown"));
  }
  create_ = symbol<decltype(create_)>(module_, "s4_bridge_create");
  call_ = symbol<decltype(call_)>(module_, "s4_bridge_call");
  destroy_ = symbol<decltype(destroy_)>(module_, "s4_bridge_destroy");
  // A throwing constructor gets no destructor call, so the library is closed by hand before the
  // throw.
  if (create_ == nullptr || call_ == nullptr || destroy_ == nullptr) {
    ::dlclose(module_);
    module_ = nullptr;
    throw CoordinatorError(CoordinatorErrorCode::serialAdapter, path + " lacks the serial adapter's functions");
  }
}

// Each Batch calls destroy_ through its reference to this object, so they must all be gone before
// it.
LunketLibrary::~LunketLibrary() {
  if (module_ != nullptr) ::dlclose(module_);
}

std::unique_ptr<LunketLibrary::Batch> LunketLibrary::create(const Json& document) const {
  void* handle = create_(document.dump().c_str());
  if (handle == nullptr) return nullptr;
  return std::unique_ptr<Batch>(new Batch(*this, handle));
}

LunketLibrary::Batch::~Batch() { library_.destroy_(handle_); }

Json LunketLibrary::Batch::call(const Json& request) {
  // The reply text is the caller's to release with std::free, once it has been parsed.
  char* text = library_.call_(handle_, request.dump().c_str());
  if (text == nullptr) return Json{{"accepted", false}, {"reason", "unreadable reply"}};
  const std::optional<Json> reply = parseJsonStrict(text);
  std::free(text);
  // Valid JSON that is no object, such as [1], counts as unreadable, so callers can look up keys
  // in any reply.
  if (!reply || !reply->is_object()) return Json{{"accepted", false}, {"reason", "unreadable reply"}};
  return *reply;
}

}  // namespace morve::coordinator
