// MNN::Interpreter: a loaded model, its sessions, and the lock that serialises them.
#include <MNN/Interpreter.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>

#include "core/session.hpp"
#include "format/model.hpp"

namespace MNN {

namespace {
std::atomic<int> gLiveSessions{0};

// Released sessions kept for reuse: one that is taken up again with the inputs it last ran
// with needs no resize. Enough for the requests in flight on one model.
constexpr size_t kMaxIdleSessions = 4;
}  // namespace

extern "C" int mnn_engine_live_sessions(void) { return gLiveSessions.load(); }

// The public header only names Session; the engine's Session is the definition.
struct Content {
    std::unique_ptr<Model> model;
    mutable std::mutex lock;
    MemoryPool pool;  // declared before the sessions, which return their arenas to it
    std::vector<std::unique_ptr<Session>> sessions;
    std::vector<std::unique_ptr<Session>> idle;

    ~Content() { gLiveSessions -= int(sessions.size()); }

    Session* find(const Session* session) const {
        auto it = std::find_if(sessions.begin(), sessions.end(), [&](auto& s) { return s.get() == session; });
        return it == sessions.end() ? nullptr : it->get();
    }
};

const char* getVersion() { return MNN_VERSION; }

namespace {
// Kernels report failures as codes; an exception that still escapes one (memory running
// out in a container, say) becomes a code too, so that no call lets it reach the caller.
template <typename Body>
ErrorCode guarded(const char* call, Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        MNN_ERROR("%s: out of memory\n", call);
        return OUT_OF_MEMORY;
    } catch (const std::exception& e) {
        MNN_ERROR("%s: %s\n", call, e.what());
        return INVALID_VALUE;
    }
}
}  // namespace

Interpreter::Interpreter(Content* net) : mNet(net) {}

Interpreter::~Interpreter() { delete mNet; }

void Interpreter::destroy(Interpreter* net) { delete net; }

Interpreter* Interpreter::createFromFile(const char* file) {
    if (!file) {
        MNN_ERROR("Interpreter::createFromFile: no file name\n");
        return nullptr;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        MNN_ERROR("Can't open file: %s\n", file);
        return nullptr;
    }
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        MNN_ERROR("Can't read file: %s\n", file);
        return nullptr;
    }
    return createFromBuffer(bytes.data(), bytes.size());
}

Interpreter* Interpreter::createFromBuffer(const void* buffer, size_t size) {
    auto model = Model::load(buffer, size);
    if (!model) return nullptr;
    auto content = std::make_unique<Content>();
    content->model = std::move(model);
    return new Interpreter(content.release());
}

Session* Interpreter::createSession(const ScheduleConfig& config) {
    std::lock_guard<std::mutex> guard(mNet->lock);
    if (config.type != MNN_FORWARD_CPU && config.backupType != MNN_FORWARD_CPU) {
        MNN_ERROR("Only the CPU backend is available\n");
        return nullptr;
    }
    if (mNet->model->shapeNeedsInputContent()) {
        MNN_ERROR("Interpreter don't support case for shape compute need input content, please use module api instead\n");
        return nullptr;
    }
    auto& idle = mNet->idle;
    std::unique_ptr<Session> session;
    if (idle.empty()) {
        session = std::make_unique<Session>(*mNet->model, mNet->pool);
    } else {
        session = std::move(idle.back());
        idle.pop_back();
        session->restoreInputShapes();
    }
    // Like MNN, a session whose shapes cannot be computed is still created; running it fails.
    session->setResizeStatus(guarded("createSession", [&] { return session->resize(); }));
    mNet->sessions.push_back(std::move(session));
    ++gLiveSessions;
    return mNet->sessions.back().get();
}

bool Interpreter::releaseSession(Session* session) {
    std::lock_guard<std::mutex> guard(mNet->lock);
    std::unique_ptr<Session> dropped;  // destroyed under the lock: it returns its arena to the pool
    auto& sessions = mNet->sessions;
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](auto& s) { return s.get() == session; });
    if (it == sessions.end()) return false;
    auto& idle = mNet->idle;
    if (idle.size() == kMaxIdleSessions) {
        dropped = std::move(idle.front());
        idle.erase(idle.begin());
    }
    idle.push_back(std::move(*it));
    sessions.erase(it);
    --gLiveSessions;
    return true;
}

void Interpreter::resizeSession(Session* session) {
    std::lock_guard<std::mutex> guard(mNet->lock);
    // Like MNN, a session whose inputs kept their extents is not laid out again.
    if (auto s = mNet->find(session); s && s->needsResize()) {
        s->setResizeStatus(guarded("resizeSession", [&] { return s->resize(); }));
    }
}

ErrorCode Interpreter::runSession(Session* session) const {
    std::lock_guard<std::mutex> guard(mNet->lock);
    auto s = mNet->find(session);
    if (!s) {
        MNN_ERROR("runSession: not a session of this interpreter\n");
        return INVALID_VALUE;
    }
    return guarded("runSession", [&] { return s->run(); });
}

namespace {
// A session tensor by name; with a null name the first one.
Tensor* findTensor(const std::map<std::string, Tensor*>& tensors, const char* name, const char* kind) {
    if (!name) return tensors.empty() ? nullptr : tensors.begin()->second;
    auto it = tensors.find(name);
    if (it == tensors.end()) {
        MNN_PRINT("Can't find %s: %s\n", kind, name);
        return nullptr;
    }
    return it->second;
}
}  // namespace

Tensor* Interpreter::getSessionInput(const Session* session, const char* name) {
    std::lock_guard<std::mutex> guard(mNet->lock);
    auto s = mNet->find(session);
    return s ? findTensor(s->inputs(), name, "input") : nullptr;
}

Tensor* Interpreter::getSessionOutput(const Session* session, const char* name) {
    std::lock_guard<std::mutex> guard(mNet->lock);
    auto s = mNet->find(session);
    return s ? findTensor(s->outputs(), name, "output") : nullptr;
}

namespace {
const std::map<std::string, Tensor*> kNoTensors;
}

const std::map<std::string, Tensor*>& Interpreter::getSessionInputAll(const Session* session) const {
    std::lock_guard<std::mutex> guard(mNet->lock);
    auto s = mNet->find(session);
    return s ? s->inputs() : kNoTensors;
}

const std::map<std::string, Tensor*>& Interpreter::getSessionOutputAll(const Session* session) const {
    std::lock_guard<std::mutex> guard(mNet->lock);
    auto s = mNet->find(session);
    return s ? s->outputs() : kNoTensors;
}

void Interpreter::resizeTensor(Tensor* tensor, const std::vector<int>& dims) {
    if (!tensor) return;
    if (dims.size() > static_cast<size_t>(kMaxDims)) {
        MNN_ERROR("resizeTensor: more than %d dimensions\n", kMaxDims);
        return;
    }
    std::lock_guard<std::mutex> guard(mNet->lock);
    if (tensor->shape() == dims) return;
    TensorUtils::setShape(tensor, dims, tensor->getType(), TensorUtils::layout(tensor));
    for (auto& s : mNet->sessions)
        if (s->owns(tensor)) s->markForResize(tensor);
}

void Interpreter::resizeTensor(Tensor* tensor, int batch, int channel, int height, int width) {
    if (!tensor) return;
    if (TensorUtils::layout(tensor) == Layout::NHWC)
        resizeTensor(tensor, {batch, height, width, channel});
    else
        resizeTensor(tensor, {batch, channel, height, width});
}

const char* Interpreter::bizCode() const {
    auto code = mNet->model->net().bizCode();
    return code ? code->c_str() : "";
}

}  // namespace MNN
