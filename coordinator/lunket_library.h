// The coordinator as Lunket's host: the library loaded with dlopen from the
// application bundle, reached only through the three functions its header
// (serial-adapter/lunket.h) declares.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/canonical_json.h"
#include "serial-adapter/lunket.h"

namespace morve::coordinator {

class LunketLibrary {
 public:
  // Loads the library at `path`; throws std::runtime_error with the
  // loader's reason when it cannot, or when a function is missing.
  explicit LunketLibrary(const std::string& path);
  ~LunketLibrary();
  LunketLibrary(const LunketLibrary&) = delete;
  LunketLibrary& operator=(const LunketLibrary&) = delete;

  // One batch's handle; destroyed with the object.
  class Batch {
   public:
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // The reply to one request, its text freed; an unreadable reply is an
    // error reply with the reason "unreadable reply".
    Json call(const Json& request);

   private:
    friend class LunketLibrary;
    Batch(const LunketLibrary& library, void* handle) : library_(library), handle_(handle) {}
    const LunketLibrary& library_;
    void* handle_;
  };

  // Nothing when the library refuses the create document.
  std::unique_ptr<Batch> create(const Json& document) const;

 private:
  void* module_ = nullptr;
  // Typed by Lunket's own header, so a change of its interface is a build
  // failure here rather than a call through the wrong type.
  decltype(&s4_bridge_create) create_ = nullptr;
  decltype(&s4_bridge_call) call_ = nullptr;
  decltype(&s4_bridge_destroy) destroy_ = nullptr;
};

}  // namespace morve::coordinator
