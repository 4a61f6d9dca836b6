#include "exercise.hpp"

#include <MNN/Interpreter.hpp>
#include <MNN/Tensor.hpp>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace MNN {
namespace fuzz {

namespace {

// Shapes the knobs choose stay small; inputs whose declared shapes are larger are
// still loaded and sized, but not filled or run, so that one unit stays fast.
constexpr int kMaxRank = 5;
constexpr int kMaxExtent = 8;
constexpr size_t kMaxInputsResized = 4;
constexpr size_t kMaxRunInputBytes = size_t(1) << 20;
constexpr size_t kMaxReadBackBytes = size_t(64) << 20;

// MNN_FUZZ_TRACE=1 prints the calls made for an input, to describe a crash it reproduces.
bool tracing() {
    static const bool on = std::getenv("MNN_FUZZ_TRACE") != nullptr;
    return on;
}
std::string shapeText(const std::vector<int>& dims) {
    std::string text = "[";
    for (size_t i = 0; i < dims.size(); ++i) text += (i ? "," : "") + std::to_string(dims[i]);
    return text + "]";
}
#define TRACE(...) \
    do { \
        if (tracing()) std::fprintf(stderr, "fuzz: " __VA_ARGS__); \
    } while (0)

struct InterpreterDeleter {
    void operator()(Interpreter* net) const { Interpreter::destroy(net); }
};
struct TensorDeleter {
    void operator()(Tensor* t) const { Tensor::destroy(t); }
};
using InterpreterPtr = std::unique_ptr<Interpreter, InterpreterDeleter>;
using TensorPtr = std::unique_ptr<Tensor, TensorDeleter>;

// A session released when this goes, whatever happened in between.
class SessionGuard {
public:
    SessionGuard(Interpreter& net, Session* session) : mNet(net), mSession(session) {}
    ~SessionGuard() {
        if (mSession) mNet.releaseSession(mSession);
    }
    SessionGuard(const SessionGuard&) = delete;
    SessionGuard& operator=(const SessionGuard&) = delete;
    Session* get() const { return mSession; }

private:
    Interpreter& mNet;
    Session* mSession;
};

enum Flags : uint8_t {
    kResizeInputs = 1 << 0,
    kWriteThroughHost = 1 << 1,   // copyFromHostTensor instead of writing the tensor's memory
    kHostIsNHWC = 1 << 2,
    kSecondRound = 1 << 3,        // resize again to other shapes and run once more
    kSecondSession = 1 << 4,      // run a second session of the same interpreter too
    kFourExtentResize = 1 << 5,   // the (batch, channel, height, width) resizeTensor form
    kReleaseEarly = 1 << 6,       // release the first session before running the second
    kTakeUpFirst = 1 << 7,        // release it before creating the second, which then takes it up
};

float specialFloat(uint32_t r) {
    static const float values[] = {
        0.f, -0.f, 1.f, -1.f, 0.5f, 65504.f, 1e-38f, 1e38f, -1e38f,
        std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
        std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::denorm_min(),
        std::numeric_limits<float>::max(), std::numeric_limits<float>::lowest(),
    };
    return values[r % (sizeof(values) / sizeof(values[0]))];
}

int32_t specialInt(uint32_t r) {
    static const int32_t values[] = {0, 1, -1, 2, 3, 4, 7, 8, -8, 255, 65536,
                                     std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()};
    return values[r % (sizeof(values) / sizeof(values[0]))];
}

// Fills `bytes` for elements of `type`: mostly small values (so that shape inputs such as
// a Reshape's dims stay plausible), sometimes extreme ones.
void fill(uint8_t* bytes, size_t size, halide_type_t type, uint32_t seed, uint8_t kind) {
    uint32_t state = seed | 1;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    const bool extreme = (kind & 3) == 3;
    if (type.code == halide_type_float && type.bits == 32) {
        for (size_t i = 0; i + 4 <= size; i += 4) {
            uint32_t r = next();
            float v = extreme ? specialFloat(r) : (static_cast<int>(r % 64) - 32) / 8.f;
            std::memcpy(bytes + i, &v, 4);
        }
    } else if (type.code == halide_type_int && type.bits == 32) {
        for (size_t i = 0; i + 4 <= size; i += 4) {
            uint32_t r = next();
            int32_t v = extreme ? specialInt(r) : static_cast<int32_t>(r % 12) - 3;
            std::memcpy(bytes + i, &v, 4);
        }
    } else {
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(next());
    }
}

std::vector<int> chooseShape(FuzzedDataProvider& knobs) {
    std::vector<int> dims(knobs.ConsumeIntegralInRange<int>(0, kMaxRank));
    for (auto& d : dims) d = knobs.ConsumeIntegralInRange<int>(0, kMaxExtent);
    return dims;
}

void resizeInputs(Interpreter& net, Session* session, FuzzedDataProvider& knobs, uint8_t flags) {
    size_t count = 0;
    for (auto& entry : net.getSessionInputAll(session)) {
        if (count++ == kMaxInputsResized) break;
        Tensor* input = net.getSessionInput(session, entry.first.c_str());
        if (!input) continue;
        if (flags & kFourExtentResize) {
            auto d = [&] { return knobs.ConsumeIntegralInRange<int>(0, kMaxExtent); };
            int n = d(), c = d(), h = d(), w = d();
            TRACE("resizeTensor(%s, %d, %d, %d, %d)\n", entry.first.c_str(), n, c, h, w);
            net.resizeTensor(input, n, c, h, w);
        } else {
            auto dims = chooseShape(knobs);
            TRACE("resizeTensor(%s, %s)\n", entry.first.c_str(), shapeText(dims).c_str());
            net.resizeTensor(input, dims);
        }
    }
    TRACE("resizeSession\n");
    net.resizeSession(session);
}

// Whether the tensor's extents are all non-negative and their byte count (with channels
// rounded up to four, the most any layout takes) is at most `limit`; computed here so that
// a declared shape cannot wrap the count.
bool withinBytes(const Tensor* t, size_t limit) {
    size_t bytes = t->getType().bytes();
    for (int extent : t->shape()) {
        if (extent < 0 || __builtin_mul_overflow(bytes, size_t(extent) + 3, &bytes) || bytes > limit) return false;
    }
    return true;
}

bool smallEnoughToRun(const Interpreter& net, const Session* session) {
    for (auto& entry : net.getSessionInputAll(session)) {
        if (!withinBytes(entry.second, kMaxRunInputBytes)) return false;
    }
    return true;
}

void writeInputs(Interpreter& net, Session* session, uint32_t seed, uint8_t kind, uint8_t flags) {
    for (auto& entry : net.getSessionInputAll(session)) {
        Tensor* input = entry.second;
        seed = seed * 747796405u + 2891336453u;
        if (!(flags & kWriteThroughHost)) {
            TRACE("write %zu bytes into %s %s\n", input->usize(), entry.first.c_str(), shapeText(input->shape()).c_str());
            if (input->host<uint8_t>()) fill(input->host<uint8_t>(), input->usize(), input->getType(), seed, kind);
            continue;
        }
        auto dimType = (flags & kHostIsNHWC) ? Tensor::TENSORFLOW : Tensor::CAFFE;
        TRACE("copyFromHostTensor(%s %s) from %s\n", entry.first.c_str(), shapeText(input->shape()).c_str(),
              dimType == Tensor::CAFFE ? "NCHW" : "NHWC");
        std::vector<int> shape = input->shape();
        if (dimType == Tensor::TENSORFLOW && shape.size() >= 3) {
            // The same extents, ordered [N, H, W, C] for an NHWC host tensor.
            int channels = shape[1];
            shape.erase(shape.begin() + 1);
            shape.push_back(channels);
        }
        TensorPtr host(Tensor::create(shape, input->getType(), nullptr, dimType));
        if (!host) continue;
        fill(host->host<uint8_t>(), host->usize(), host->getType(), seed, kind);
        input->copyFromHostTensor(host.get());
    }
}

// Touches every byte each output claims, so that a size larger than its memory shows.
void readOutputs(Interpreter& net, Session* session) {
    volatile uint8_t sink = 0;
    for (auto& entry : net.getSessionOutputAll(session)) {
        Tensor* output = entry.second;
        size_t bytes = output->usize();
        const uint8_t* data = output->host<uint8_t>();
        if (!data || bytes > kMaxReadBackBytes) continue;
        uint8_t sum = 0;
        for (size_t i = 0; i < bytes; ++i) sum += data[i];
        sink = sink + sum;
        TensorPtr host(Tensor::create(output->shape(), output->getType(), nullptr, Tensor::CAFFE));
        if (host) output->copyToHostTensor(host.get());
    }
    (void)sink;
}

void runOnce(Interpreter& net, Session* session, FuzzedDataProvider& knobs, uint8_t flags) {
    if (flags & kResizeInputs) resizeInputs(net, session, knobs, flags);
    if (!smallEnoughToRun(net, session)) return;
    const uint32_t seed = knobs.ConsumeIntegral<uint32_t>();
    const uint8_t kind = knobs.ConsumeIntegral<uint8_t>();
    writeInputs(net, session, seed, kind, flags);
    TRACE("runSession (data kind %d)\n", kind & 3);
    auto code = net.runSession(session);
    TRACE("runSession returned %d\n", code);
    if (code == NO_ERROR) readOutputs(net, session);
    // Lookups by name, including names the session lacks and the first-entry form.
    net.getSessionInput(session, nullptr);
    net.getSessionOutput(session, nullptr);
    net.getSessionInput(session, "");
}

}  // namespace

void exerciseInput(const uint8_t* data, size_t size) {
    if (size < kKnobBytes) return;
    const size_t modelBytes = size - kKnobBytes;
    FuzzedDataProvider knobs(data + modelBytes, kKnobBytes);
    const uint8_t flags = knobs.ConsumeIntegral<uint8_t>();

    // A copy of exactly the model's bytes, so that a read past them is caught.
    std::vector<uint8_t> model(data, data + modelBytes);
    InterpreterPtr net(Interpreter::createFromBuffer(model.data(), model.size()));
    if (!net) return;
    model.assign(model.size(), 0xA5);  // the interpreter must have copied what it needs

    ScheduleConfig config;
    config.numThread = 1;
    BackendConfig backend;
    config.backendConfig = &backend;

    TRACE("createFromBuffer(%zu bytes), flags 0x%02x\n", modelBytes, flags);
    auto first = std::make_unique<SessionGuard>(*net, net->createSession(config));
    if (!first->get()) return;
    runOnce(*net, first->get(), knobs, flags);
    if (flags & kSecondRound) runOnce(*net, first->get(), knobs, flags | kResizeInputs);

    if (flags & kSecondSession) {
        TRACE("createSession (second)%s\n", (flags & kTakeUpFirst)    ? " after releasing the first"
                                             : (flags & kReleaseEarly) ? ", releasing the first"
                                                                       : "");
        if (flags & kTakeUpFirst) first.reset();
        SessionGuard second(*net, net->createSession(config));
        if (flags & kReleaseEarly) first.reset();
        if (second.get()) runOnce(*net, second.get(), knobs, flags);
    }
    // A pointer that is no session must be refused.
    net->releaseSession(nullptr);
}

}  // namespace fuzz
}  // namespace MNN
