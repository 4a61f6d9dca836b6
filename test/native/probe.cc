// Test-only module: looks into an addon that this process has already loaded,
// for symbols the tests cannot reach from JavaScript (exported entry points,
// the engine's live-session count). It never loads anything itself.

#include <napi.h>

#include <dlfcn.h>

#include <cstdint>
#include <string>

namespace {

// The already loaded module at `file`, closed again when this goes.
class LoadedModule {
 public:
  explicit LoadedModule(const std::string& file) : handle_(dlopen(file.c_str(), RTLD_NOW | RTLD_NOLOAD)) {}
  ~LoadedModule() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  LoadedModule(const LoadedModule&) = delete;
  LoadedModule& operator=(const LoadedModule&) = delete;

  void* Find(const std::string& name) const { return handle_ == nullptr ? nullptr : dlsym(handle_, name.c_str()); }

 private:
  void* handle_;
};

// hasSymbol(file, name): whether the loaded module exports `name`.
Napi::Value HasSymbol(const Napi::CallbackInfo& info) {
  LoadedModule module(info[0].As<Napi::String>().Utf8Value());
  return Napi::Boolean::New(info.Env(), module.Find(info[1].As<Napi::String>().Utf8Value()) != nullptr);
}

// callInt(file, name): calls the exported `int32_t name(void)`; null when absent.
Napi::Value CallInt(const Napi::CallbackInfo& info) {
  LoadedModule module(info[0].As<Napi::String>().Utf8Value());
  auto function = reinterpret_cast<int32_t (*)()>(module.Find(info[1].As<Napi::String>().Utf8Value()));
  if (function == nullptr) return info.Env().Null();
  return Napi::Number::New(info.Env(), function());
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("hasSymbol", Napi::Function::New(env, HasSymbol));
  exports.Set("callInt", Napi::Function::New(env, CallInt));
  return exports;
}

}  // namespace

NODE_API_MODULE(mnn_probe, Init)
