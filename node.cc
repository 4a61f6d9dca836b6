// Node.js binding for MNN: loads a model into an MNN::Interpreter, describes its
// inputs and outputs, and runs it on the Node.js thread pool.
//
// The file follows one request: the element-type table, the session object,
// description, the run request, input staging, the run worker, completion with
// output delivery, and last the module's registration.

#include <napi.h>

#include <MNN/Interpreter.hpp>
#include <MNN/Tensor.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// ---------------------------------------------------------------------------
// Element-type codes

// The codes JavaScript uses for element types. They travel as any 32-bit value;
// on input, 0 and every value without an entry mean "the tensor's own type".
enum TensorDataType : int32_t {
  TYPE_NONE = 0,
  TYPE_FLOAT32 = 1,
  TYPE_FLOAT64 = 2,
  TYPE_INT32 = 3,
  TYPE_UINT32 = 4,
  TYPE_INT16 = 5,
  TYPE_UINT16 = 6,
  TYPE_INT8 = 7,
  TYPE_UINT8 = 8,
  TYPE_INT64 = 9,
  TYPE_UINT64 = 10,
};

static const std::map<TensorDataType, halide_type_t> DATA_TYPE_MAP = {
    {TYPE_FLOAT32, halide_type_t(halide_type_float, 32)},
    {TYPE_FLOAT64, halide_type_t(halide_type_float, 64)},
    {TYPE_INT32, halide_type_t(halide_type_int, 32)},
    {TYPE_UINT32, halide_type_t(halide_type_uint, 32)},
    {TYPE_INT16, halide_type_t(halide_type_int, 16)},
    {TYPE_UINT16, halide_type_t(halide_type_uint, 16)},
    {TYPE_INT8, halide_type_t(halide_type_int, 8)},
    {TYPE_UINT8, halide_type_t(halide_type_uint, 8)},
    {TYPE_INT64, halide_type_t(halide_type_int, 64)},
    {TYPE_UINT64, halide_type_t(halide_type_uint, 64)},
};

static bool SameType(halide_type_t a, halide_type_t b) {
  return a.code == b.code && a.bits == b.bits && a.lanes == b.lanes;
}

static std::optional<halide_type_t> TypeOfCode(TensorDataType code) {
  if (code == TYPE_NONE) return std::nullopt;
  auto entry = DATA_TYPE_MAP.find(code);
  if (entry == DATA_TYPE_MAP.end()) return std::nullopt;
  return entry->second;
}

static TensorDataType CodeOfType(halide_type_t type) {
  for (const auto& [code, entryType] : DATA_TYPE_MAP) {
    if (SameType(entryType, type)) return code;
  }
  return TYPE_NONE;
}

// ---------------------------------------------------------------------------
// Helpers shared by the JavaScript-facing calls

// node-addon-api turns only Napi::Error into a JavaScript exception; any other
// standard exception would end the process, so it is rethrown as an Error.
template <typename Body>
static Napi::Value WithStdExceptionsAsErrors(Napi::Env env, Body&& body) {
  try {
    return body();
  } catch (const Napi::Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Napi::Error::New(env, e.what());
  }
}

struct ByteView {
  const void* data = nullptr;
  uint64_t size = 0;
};

// The bytes a typed array views: from its own offset, element count times
// element size, whatever the kind. Throws for a value that is no typed array.
static ByteView TypedArrayBytes(Napi::Value value) {
  Napi::TypedArray array = value.As<Napi::TypedArray>();
  const auto* base = static_cast<const uint8_t*>(array.ArrayBuffer().Data());
  return {base + array.ByteOffset(), uint64_t(array.ElementLength()) * array.ElementSize()};
}

static Napi::Array ExtentsToArray(Napi::Env env, const std::vector<int>& extents) {
  Napi::Array array = Napi::Array::New(env, extents.size());
  for (uint32_t i = 0; i < extents.size(); ++i) {
    array.Set(i, Napi::Number::New(env, extents[i]));
  }
  return array;
}

// ---------------------------------------------------------------------------
// Session object

// A loaded model, the configuration that every session of it is made with, and
// the first session, which serves descriptions. The session object and the
// workers of its runs share it, so the interpreter stays until the last of them
// has gone, however the garbage collector orders things.
struct MNNModel {
  explicit MNNModel(std::unique_ptr<MNN::Interpreter> loaded);
  ~MNNModel();
  MNNModel(const MNNModel&) = delete;
  MNNModel& operator=(const MNNModel&) = delete;

  std::unique_ptr<MNN::Interpreter> interpreter;
  MNN::BackendConfig backendConfig;
  MNN::ScheduleConfig scheduleConfig;  // points at backendConfig
  MNN::Session* session = nullptr;
};

MNNModel::MNNModel(std::unique_ptr<MNN::Interpreter> loaded) : interpreter(std::move(loaded)) {
  backendConfig.power = MNN::BackendConfig::Power_High;
  backendConfig.precision = MNN::BackendConfig::Precision_High;
  scheduleConfig.type = MNN_FORWARD_CPU;
  scheduleConfig.numThread = 1;
  scheduleConfig.backendConfig = &backendConfig;
  session = interpreter->createSession(scheduleConfig);
}

MNNModel::~MNNModel() {
  if (session != nullptr) interpreter->releaseSession(session);
}

class MNNSession : public Napi::ObjectWrap<MNNSession> {
 public:
  explicit MNNSession(const Napi::CallbackInfo& info);

  Napi::Value GetInputsInfo(const Napi::CallbackInfo& info);
  Napi::Value GetOutputsInfo(const Napi::CallbackInfo& info);
  Napi::Value Run(const Napi::CallbackInfo& info);

 private:
  static Napi::Object BuildInputOutputInfo(Napi::Env env,
                                           const std::map<std::string, MNN::Tensor*>& tensors);
  // The first session, or an Error thrown when there is nothing to describe.
  MNN::Session* DescribedSession(Napi::Env env) const;

  std::shared_ptr<MNNModel> model;  // null when no model was loaded
};

// Any argument but a path or a typed array, or a model that does not load,
// leaves an object without a model; construction itself raises no error then.
MNNSession::MNNSession(const Napi::CallbackInfo& info) : Napi::ObjectWrap<MNNSession>(info) {
  try {
    Napi::Value source = info[0];
    std::unique_ptr<MNN::Interpreter> interpreter;
    if (source.IsString()) {
      std::string path = source.As<Napi::String>().Utf8Value();
      interpreter.reset(MNN::Interpreter::createFromFile(path.c_str()));
    } else if (source.IsTypedArray()) {
      ByteView bytes = TypedArrayBytes(source);
      interpreter.reset(MNN::Interpreter::createFromBuffer(bytes.data, bytes.size));
    }
    if (interpreter) model = std::make_shared<MNNModel>(std::move(interpreter));
  } catch (const std::exception& e) {
    Napi::Error::New(info.Env(), e.what()).ThrowAsJavaScriptException();
  }
}

// ---------------------------------------------------------------------------
// Description

MNN::Session* MNNSession::DescribedSession(Napi::Env env) const {
  if (!model) throw Napi::Error::New(env, "model not loaded");
  if (model->session == nullptr) throw Napi::Error::New(env, "session not created");
  return model->session;
}

Napi::Value MNNSession::GetInputsInfo(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return WithStdExceptionsAsErrors(env, [&]() -> Napi::Value {
    MNN::Session* session = DescribedSession(env);
    return BuildInputOutputInfo(env, model->interpreter->getSessionInputAll(session));
  });
}

Napi::Value MNNSession::GetOutputsInfo(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return WithStdExceptionsAsErrors(env, [&]() -> Napi::Value {
    MNN::Session* session = DescribedSession(env);
    return BuildInputOutputInfo(env, model->interpreter->getSessionOutputAll(session));
  });
}

Napi::Object MNNSession::BuildInputOutputInfo(Napi::Env env,
                                              const std::map<std::string, MNN::Tensor*>& tensors) {
  Napi::Object result = Napi::Object::New(env);
  for (const auto& [name, tensor] : tensors) {
    Napi::Object entry = Napi::Object::New(env);
    Napi::Array shape = ExtentsToArray(env, tensor->shape());
    TensorDataType code = CodeOfType(tensor->getType());
    entry.Set("name", Napi::String::New(env, name));
    entry.Set("shape", shape);
    entry.Set("type", Napi::Number::New(env, code));
    result.Set(name.c_str(), entry);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Run request

// A run's own engine session, released through its interpreter when its owner
// goes; it holds a share of the model so that the interpreter outlives it.
class MNNRunSession {
 public:
  explicit MNNRunSession(std::shared_ptr<MNNModel> shared)
      : model(std::move(shared)), engineSession(model->interpreter->createSession(model->scheduleConfig)) {}
  MNNRunSession(MNNRunSession&& other) noexcept
      : model(std::move(other.model)), engineSession(std::exchange(other.engineSession, nullptr)) {}
  MNNRunSession(const MNNRunSession&) = delete;
  MNNRunSession& operator=(const MNNRunSession&) = delete;
  MNNRunSession& operator=(MNNRunSession&&) = delete;
  ~MNNRunSession() {
    if (engineSession != nullptr) model->interpreter->releaseSession(engineSession);
  }

  MNN::Interpreter* interpreter() const { return model->interpreter.get(); }
  MNN::Session* get() const { return engineSession; }  // null when the engine made none

 private:
  std::shared_ptr<MNNModel> model;
  MNN::Session* engineSession;
};

class MNNSessionRunWorker : public Napi::AsyncWorker {
 public:
  MNNSessionRunWorker(const Napi::Function& callback, MNNRunSession&& runSession)
      : Napi::AsyncWorker(callback), session(std::move(runSession)) {}

  void SetInput(const std::string& name, TensorDataType code, const std::vector<int>& shape,
                const void* data, uint64_t byteCount);

 protected:
  void Execute() override;
  void OnOK() override;

 private:
  // The result object, or nothing with failure set when an output cannot be delivered.
  std::optional<Napi::Object> CollectOutputs(Napi::Env env, std::string& failure) const;

  MNNRunSession session;  // destroyed, and so released, before the base's Node-API handles
  std::string errorMessage;
};

// An engine tensor keeps at most this many extents.
static constexpr size_t kMaxExtents = 9;

struct InputEntry {
  TensorDataType type = TYPE_NONE;
  ByteView data;
  std::vector<int> shape;
};

// One extent past the engine's limit is enough to refuse the shape, so reading
// stops there: element getters that keep appending cannot make it read forever.
static std::vector<int> ReadExtents(Napi::Value value) {
  Napi::Array array = value.As<Napi::Array>();
  std::vector<int> extents;
  for (uint32_t j = 0; j < array.Length() && extents.size() <= kMaxExtents; ++j) {
    extents.push_back(array.Get(j).As<Napi::Number>().Int32Value());
  }
  return extents;
}

// Reads "type", "data" and "shape" in that order; a value of the wrong kind throws.
// The bytes of "data" are located only after "shape" has been read: a getter there
// may detach or transfer the array's buffer, which must not leave a dangling view.
static InputEntry ReadInputEntry(Napi::Value value) {
  Napi::Object entry = value.As<Napi::Object>();
  InputEntry input;
  if (entry.Has("type")) {
    input.type = static_cast<TensorDataType>(entry.Get("type").As<Napi::Number>().Int32Value());
  }
  Napi::Value data = entry.Get("data");
  TypedArrayBytes(data);
  if (entry.Has("shape")) input.shape = ReadExtents(entry.Get("shape"));
  input.data = TypedArrayBytes(data);
  return input;
}

// Stages every enumerable string-keyed property, own or inherited. Keys come
// from the first listing; the walk ends when the index meets a fresh listing's
// length, so getters that change the object cannot run it past its names
// unnoticed (a missing key reads as undefined and throws).
static void StageInputs(Napi::Value inputsValue, MNNSessionRunWorker& worker) {
  Napi::Object inputs = inputsValue.As<Napi::Object>();
  Napi::Array names = inputs.GetPropertyNames();
  for (uint32_t i = 0; i != inputs.GetPropertyNames().Length(); ++i) {
    std::string name = names.Get(i).As<Napi::String>().Utf8Value();
    InputEntry input = ReadInputEntry(inputs.Get(names.Get(i)));
    worker.SetInput(name, input.type, input.shape, input.data.data, input.data.size);
  }
}

Napi::Value MNNSession::Run(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  return WithStdExceptionsAsErrors(env, [&]() -> Napi::Value {
    if (!model) throw Napi::Error::New(env, "model not loaded");
    Napi::Value callback = info[1];
    MNNRunSession session(model);
    // A callback that cannot be referenced throws here, and the session goes with `session`.
    auto worker = std::make_unique<MNNSessionRunWorker>(callback.As<Napi::Function>(),
                                                        std::move(session));
    StageInputs(info[0], *worker);
    worker->Queue();
    worker.release();  // node-addon-api deletes it after completion
    return env.Undefined();
  });
}

// ---------------------------------------------------------------------------
// Input staging


// The engine multiplies by every extent when it copies, so a negative one could
// make it read more than the caller gave.
static bool ValidExtents(const std::vector<int>& extents) {
  return extents.size() <= kMaxExtents &&
         std::none_of(extents.begin(), extents.end(), [](int extent) { return extent < 0; });
}

// The byte count staging expects: extents of 0 and 1 leave the product as it
// is, and no extents means one element. Nothing when the count does not fit the
// engine's 32-bit byte count, which then matches no typed array.
static std::optional<uint64_t> ExpectedByteCount(const std::vector<int>& extents, halide_type_t type) {
  uint64_t bits = type.bits;
  for (int extent : extents) {
    if (extent > 1 && __builtin_mul_overflow(bits, uint64_t(extent), &bits)) return std::nullopt;
  }
  uint64_t bytes = bits / 8;
  if (bytes > uint64_t(INT32_MAX)) return std::nullopt;
  return bytes;
}

// Every check comes before the engine sees the caller's shape or bytes: a shape
// is validated and its byte count compared before the resize, and only a
// matching input resizes. The type is compared after the resize so that a model
// with open dimensions reports the type fault, not a shape fault.
void MNNSessionRunWorker::SetInput(const std::string& name, TensorDataType code,
                                   const std::vector<int>& shape, const void* data,
                                   uint64_t byteCount) {
  MNN::Interpreter* interpreter = session.interpreter();
  MNN::Session* engineSession = session.get();
  MNN::Tensor* tensor =
      engineSession == nullptr ? nullptr : interpreter->getSessionInput(engineSession, name.c_str());
  if (tensor == nullptr) {
    errorMessage = "input name #" + name + " not exists";
    return;
  }
  const halide_type_t ownType = tensor->getType();
  const halide_type_t chosenType = TypeOfCode(code).value_or(ownType);
  const bool resize = !shape.empty();
  const std::vector<int> extents = resize ? shape : tensor->shape();
  if (!ValidExtents(extents)) {
    errorMessage = "input name #" + name + " shape not valid";
    return;
  }
  std::optional<uint64_t> expected = ExpectedByteCount(extents, chosenType);
  if (!expected || *expected != byteCount) {
    errorMessage = "input name #" + name + " data size not matched";
    return;
  }
  if (resize) {
    interpreter->resizeTensor(tensor, extents);
    interpreter->resizeSession(engineSession);
  }
  if (!SameType(chosenType, ownType)) {
    errorMessage = "input name #" + name + " data type not matched";
    return;
  }
  std::unique_ptr<MNN::Tensor> host(
      MNN::Tensor::create(extents, chosenType, const_cast<void*>(data), MNN::Tensor::CAFFE));
  tensor->copyFromHostTensor(host.get());
}

// ---------------------------------------------------------------------------
// Run worker

// Pool thread. A session the engine did not make is never run.
void MNNSessionRunWorker::Execute() {
  MNN::Session* engineSession = session.get();
  if (engineSession == nullptr || session.interpreter()->runSession(engineSession) != MNN::NO_ERROR) {
    errorMessage = "Run session failed";
  }
}

// ---------------------------------------------------------------------------
// Completion and output delivery

// The bytes an output's host memory holds, or nothing when they reach 2^31: the
// engine's 32-bit count then has wrapped. Its count is the plain product of the
// extents and the element width, or that with the channels packed by four.
static std::optional<size_t> OutputByteCount(const MNN::Tensor& tensor) {
  const std::vector<int> extents = tensor.shape();
  const uint64_t limit = uint64_t(INT32_MAX);
  uint64_t plain = uint64_t(tensor.getType().bytes());
  uint64_t packed = plain;
  for (size_t i = 0; i < extents.size(); ++i) {
    uint64_t extent = uint64_t(std::max(extents[i], 0));
    uint64_t packedExtent = i == 1 ? (extent + 3) / 4 * 4 : extent;
    if (__builtin_mul_overflow(plain, extent, &plain)) plain = UINT64_MAX;
    if (__builtin_mul_overflow(packed, packedExtent, &packed)) packed = UINT64_MAX;
  }
  const int64_t reported = tensor.size();
  if (plain > limit || reported < 0 || uint64_t(reported) < plain) return std::nullopt;
  if (packed > limit && uint64_t(reported) != plain) return std::nullopt;
  return size_t(reported);
}

std::optional<Napi::Object> MNNSessionRunWorker::CollectOutputs(Napi::Env env,
                                                                std::string& failure) const {
  Napi::Object result = Napi::Object::New(env);
  const auto& outputs = session.interpreter()->getSessionOutputAll(session.get());
  for (const auto& [name, tensor] : outputs) {
    std::optional<size_t> size = OutputByteCount(*tensor);
    if (!size) {
      failure = "output name #" + name + " too large";
      return std::nullopt;
    }
    const void* host = tensor->host<void>();
    if (host == nullptr && *size > 0) {
      failure = "output name #" + name + " has no host memory";
      return std::nullopt;
    }
    Napi::Object entry = Napi::Object::New(env);
    Napi::ArrayBuffer data = Napi::ArrayBuffer::New(env, *size);
    if (*size > 0) std::memcpy(data.Data(), host, *size);
    entry.Set("data", data);
    entry.Set("shape", ExtentsToArray(env, tensor->shape()));
    result.Set(name.c_str(), entry);
  }
  return result;
}

// JavaScript thread. Calls back (error, undefined) or (undefined, outputs). A
// standard exception while collecting reaches the callback as its error; a
// failed Node-API call propagates and is left pending by the completion.
void MNNSessionRunWorker::OnOK() {
  Napi::Env env = Env();
  std::string failure = errorMessage;
  std::optional<Napi::Object> outputs;
  if (failure.empty()) {
    try {
      outputs = CollectOutputs(env, failure);
    } catch (const Napi::Error&) {
      throw;
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "output delivery failed";
    }
  }
  if (!outputs) {
    Callback().Call({Napi::Error::New(env, failure.c_str()).Value(), env.Undefined()});
    return;
  }
  Callback().Call({env.Undefined(), *outputs});
}

// ---------------------------------------------------------------------------
// Registration

// Exported under its mangled name.
__attribute__((visibility("default"))) void InstallMNNAPI(Napi::Env env, Napi::Object exports) {
  Napi::Function constructor = MNNSession::DefineClass(
      env, "MNNSession",
      {
          MNNSession::InstanceMethod<&MNNSession::GetInputsInfo>("GetInputsInfo", napi_default_method),
          MNNSession::InstanceMethod<&MNNSession::GetOutputsInfo>("GetOutputsInfo", napi_default_method),
          MNNSession::InstanceMethod<&MNNSession::Run>("Run", napi_default_method),
      });
  // The environment keeps the class alive whatever the script does with the exports.
  auto holder = std::make_unique<Napi::FunctionReference>(Napi::Persistent(constructor));
  exports.Set("MNNSession", constructor);
  env.SetInstanceData(holder.release());
}

static Napi::Object Init(Napi::Env env, Napi::Object exports) {
  exports.Set("__release__", Napi::String::New(env, "1.0.6"));
  InstallMNNAPI(env, exports);
  return exports;
}

NAPI_MODULE_INIT() {
  try {
    return Init(Napi::Env(env), Napi::Object(env, exports));
  } catch (const Napi::Error& e) {
    e.ThrowAsJavaScriptException();
  } catch (const std::exception& e) {
    Napi::Error::New(env, e.what()).ThrowAsJavaScriptException();
  }
  return nullptr;
}
