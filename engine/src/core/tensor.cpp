// MNN::Tensor and the engine's layout conversions.
#include <MNN/Tensor.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include <unistd.h>
#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "core/tensor_utils.hpp"

namespace MNN {

// Aligned blocks come from calloc, so that large ones are zero pages the kernel maps lazily;
// the pointer calloc gave is kept just before the aligned block.
namespace {
// Must stay a multiple of the pointer size, so that the slot just below an aligned block is itself
// aligned for the pointer stored in it.
constexpr size_t kAlign = 64;

size_t physicalMemory() {
    static const size_t bytes = size_t(sysconf(_SC_PHYS_PAGES)) * size_t(sysconf(_SC_PAGESIZE));
    return bytes;
}
}  // namespace

// Reads calloc's own pointer from the slot below the block and frees that, since the block's
// address is not one that free knows. It therefore accepts only null or pointers made by
// allocateAligned.
void AlignedFree::operator()(void* p) const {
    if (p) std::free(static_cast<void**>(p)[-1]);
}

AlignedBytes allocateAligned(size_t bytes) {
    // Refuse what cannot fit in memory rather than let the process be killed later.
    if (bytes > kMaxTensorBytes || bytes > physicalMemory() / 4 * 3) return nullptr;
    // The extra bytes cover the pointer slot and the largest shift the rounding below can cause. A
    // request for zero bytes still yields a non-null block, so an empty tensor has a host pointer
    // too.
    void* base = std::calloc(bytes + kAlign + sizeof(void*), 1);
    if (!base) return nullptr;
    // Steps over the pointer slot first, then rounds up to the next multiple of 64. With 8-byte
    // pointers, a base of 4112 becomes 4183 / 64 * 64 = 4160, which leaves 48 bytes below the
    // block, enough for the slot.
    auto address = (reinterpret_cast<uintptr_t>(base) + sizeof(void*) + kAlign - 1) / kAlign * kAlign;
    auto aligned = reinterpret_cast<void**>(address);
    aligned[-1] = base;
    return AlignedBytes(reinterpret_cast<uint8_t*>(aligned));
}

namespace {
Layout layoutOf(Tensor::DimensionType type) {
    switch (type) {
        case Tensor::TENSORFLOW: return Layout::NHWC;
        case Tensor::CAFFE_C4: return Layout::NC4HW4;
        default: return Layout::NCHW;
    }
}
}  // namespace

// The buffer's extents live in the descriptor's array, so they last exactly as long as the
// descriptor. The dimension count is clamped to 0..kMaxDims, which keeps indexing inside that
// array.
Tensor::Tensor(int dimSize, DimensionType type) : mDescribe(new InsideDescribe) {
    mBuffer = halide_buffer_t{};
    mBuffer.type = halide_type_of<float>();
    mBuffer.dim = mDescribe->dims;
    mBuffer.dimensions = dimSize < 0 ? 0 : (dimSize > kMaxDims ? kMaxDims : dimSize);
    mDescribe->layout = mDescribe->origin = layoutOf(type);
}

// The descriptor takes the extents and any owned memory with it. Memory that the tensor merely
// points at through host is left alone.
Tensor::~Tensor() { delete mDescribe; }

// Returns a tensor that the caller must destroy, or null after logging. Until release() the
// unique_ptr holds it, so a failed allocation leaks nothing.
Tensor* Tensor::create(const std::vector<int>& shape, halide_type_t type, void* data, DimensionType dimType) {
    if (shape.size() > static_cast<size_t>(kMaxDims)) {
        MNN_ERROR("Tensor::create: more than %d dimensions\n", kMaxDims);
        return nullptr;
    }
    std::unique_ptr<Tensor> t(new Tensor(static_cast<int>(shape.size()), dimType));
    // The result needs no check: setShape fails only for too many extents, which were refused
    // above.
    TensorUtils::setShape(t.get(), shape, type, layoutOf(dimType));
    // Caller memory is wrapped without a copy and never freed here, so it must outlive the tensor
    // and be large enough for the shape.
    if (data) {
        t->mBuffer.host = static_cast<uint8_t*>(data);
    } else if (!TensorUtils::allocateOwned(t.get())) {
        MNN_ERROR("Tensor::create: cannot allocate memory for the shape\n");
        return nullptr;
    }
    return t.release();
}

void Tensor::destroy(Tensor* tensor) { delete tensor; }

// NC4HW4 is reported as CAFFE, so a tensor created as CAFFE_C4 does not give that type back.
Tensor::DimensionType Tensor::getDimensionType() const {
    return mDescribe->layout == Layout::NHWC ? TENSORFLOW : CAFFE;
}

std::vector<int> Tensor::shape() const {
    std::vector<int> dims(mBuffer.dimensions);
    for (int i = 0; i < mBuffer.dimensions; ++i) dims[i] = mBuffer.dim[i].extent;
    return dims;
}

// Counts the channel padding of NC4HW4: a float tensor of [1, 3, 2, 2] takes 4 * 4 * 2 * 2 = 64
// bytes there, and 48 in NCHW.
size_t Tensor::usize() const {
    size_t bytes = mBuffer.type.bytes();
    for (int i = 0; i < mBuffer.dimensions; ++i) {
        size_t extent = static_cast<size_t>(mBuffer.dim[i].extent);
        if (mDescribe->layout == Layout::NC4HW4 && i == 1) extent = roundUp4(mBuffer.dim[i].extent);
        bytes *= extent;
    }
    return bytes;
}

int Tensor::size() const { return static_cast<int>(usize()); }

namespace {
// A tensor's extents as [batch, channels, plane], whatever its layout.
struct Planar {
    size_t batch, channels, plane;
};

// Like MNN, a copy reads the source's extents in the source's own layout and writes the
// same elements in the destination's layout.
Planar planarOf(const Tensor* t) {
    auto dims = t->shape();
    Planar s{1, 1, 1};
    if (dims.empty()) return s;
    s.batch = dims[0];
    if (dims.size() == 1) return s;
    // The same extents split differently by layout: [2, 5, 7, 3] is 3 channels of 35 pixels in
    // NHWC, but 5 channels of 21 in the other two. With two extents both branches give dims[1]
    // channels and a plane of 1.
    if (TensorUtils::layout(t) == Layout::NHWC) {
        s.channels = dims.back();
        for (size_t i = 1; i + 1 < dims.size(); ++i) s.plane *= dims[i];
    } else {
        s.channels = dims[1];
        for (size_t i = 2; i < dims.size(); ++i) s.plane *= dims[i];
    }
    return s;
}
// Elements the layout occupies, padding included: 2 batches of 3 channels by 35 pixels span 280 in
// NC4HW4 and 210 in a plain layout.
size_t spanOf(Layout layout, const Planar& s) {
    size_t c = layout == Layout::NC4HW4 ? (s.channels + 3) / 4 * 4 : s.channels;
    return s.batch * c * s.plane;
}

bool copyBetween(const Tensor* src, Tensor* dst) {
    if (src->getType() != dst->getType()) {
        MNN_ERROR("Input type not match session's tensor\n");
        return false;
    }
    auto srcBytes = TensorUtils::byteSize(src), dstBytes = TensorUtils::byteSize(dst);
    if (!srcBytes || !dstBytes || !src->host<void>() || !dst->host<void>()) {
        MNN_ERROR("Can't copy tensor: invalid shape or no memory\n");
        return false;
    }
    auto from = TensorUtils::layout(src), to = TensorUtils::layout(dst);
    // The bytes are already in the right order here, so only the total sizes are compared. Extents
    // may differ, and a larger destination keeps its old bytes past the copied part.
    if (from == to || src->dimensions() <= 1) {
        if (*srcBytes > *dstBytes) {
            MNN_ERROR("Can't copy tensor: source larger than destination\n");
            return false;
        }
        std::memcpy(dst->host<void>(), src->host<void>(), *srcBytes);
        return true;
    }
    auto s = planarOf(src);
    size_t width = src->getType().bytes();
    // The conversion loops take their bounds from the source's extents alone, so both memories are
    // measured against those. Without this, a destination with smaller extents would be written
    // past its end.
    if (spanOf(from, s) * width > *srcBytes || spanOf(to, s) * width > *dstBytes) {
        MNN_ERROR("Can't copy tensor: shapes differ\n");
        return false;
    }
    convertLayout(src, dst);
    return true;
}
}  // namespace

bool Tensor::copyFromHostTensor(const Tensor* hostTensor) { return hostTensor && copyBetween(hostTensor, this); }

bool Tensor::copyToHostTensor(Tensor* hostTensor) const { return hostTensor && copyBetween(this, hostTensor); }

// Rewrites the description only; host and owned memory stay as they were, so a caller that
// enlarges a tensor has to give it new memory.
bool TensorUtils::setShape(Tensor* t, const std::vector<int>& dims, halide_type_t type, Layout layout) {
    if (dims.size() > static_cast<size_t>(kMaxDims)) return false;
    auto& b = t->mBuffer;
    b.dimensions = static_cast<int>(dims.size());
    b.type = type;
    t->mDescribe->layout = layout;
    // Resets the origin too, so a staged tensor needs setOrigin after this call, not before it.
    t->mDescribe->origin = layout;
    // Strides are 32-bit as in MNN; those of a tensor too large to allocate saturate
    // instead of overflowing.
    int64_t stride = 1;
    for (int i = b.dimensions - 1; i >= 0; --i) {
        b.dim[i].extent = dims[i];
        b.dim[i].stride = static_cast<int>(stride);
        b.dim[i].min = 0;
        // Strides grow from the last extent and count the padded channels: NC4HW4 [1, 3, 2, 2]
        // gets strides 16, 4, 2, 1.
        int64_t extent = (layout == Layout::NC4HW4 && i == 1) ? roundUp4(dims[i]) : dims[i];
        // Clamping at each step also keeps the next product, of two roughly 32-bit factors, within
        // int64_t.
        stride = std::clamp<int64_t>(stride * extent, INT32_MIN, INT32_MAX);
    }
    return true;
}

// Compares extents only; layout and element type may still differ.
bool TensorUtils::sameShape(const Tensor* a, const Tensor* b) {
    if (a->dimensions() != b->dimensions()) return false;
    for (int i = 0; i < a->dimensions(); ++i)
        if (a->length(i) != b->length(i)) return false;
    return true;
}

// The loop ends as soon as the product overflows, so a zero extent after that point does not
// rescue the size, while one before it makes the whole size zero. A tensor without extents takes
// one element.
std::optional<size_t> TensorUtils::byteSize(const Tensor* t) {
    std::optional<size_t> bytes = static_cast<size_t>(t->getType().bytes());
    for (int i = 0; i < t->dimensions() && bytes; ++i) {
        int64_t extent = t->length(i);
        if (extent < 0) return std::nullopt;
        if (layout(t) == Layout::NC4HW4 && i == 1) extent = roundUp4(extent);
        bytes = checkedMul(*bytes, static_cast<size_t>(extent));
    }
    if (bytes && *bytes > kMaxTensorBytes) return std::nullopt;
    return bytes;
}

size_t TensorUtils::elementCount(const Tensor* t) {
    size_t n = 1;
    for (int i = 0; i < t->dimensions(); ++i) n *= static_cast<size_t>(t->length(i));
    return n;
}

// On failure the tensor keeps the memory it had. On success the previously owned block is freed by
// the move, so pointers into it must no longer be used.
bool TensorUtils::allocateOwned(Tensor* t) {
    auto bytes = byteSize(t);
    if (!bytes) return false;
    auto memory = allocateAligned(*bytes);
    if (!memory) return false;
    t->mBuffer.host = memory.get();
    t->mDescribe->owned = std::move(memory);
    return true;
}

namespace {
// Four channel rows, at most `lanes` of them real, into packed pixels (or back), four
// pixels at a time as 4x4 transposes; the rest one by one. Only bits move, so any 4-byte
// element type goes through the float registers.
void packQuad(const uint32_t* const rows[4], size_t lanes, size_t plane, uint32_t* out) {
    size_t p = 0;
#if defined(__SSE2__)
    // With a plane of 10 this loop moves 8 pixels and the scalar loop below the last 2. Without
    // SSE2 the scalar loop does them all.
    for (; p + 4 <= plane; p += 4, out += 16) {
        __m128 v[4];
        for (size_t k = 0; k < 4; ++k)
            v[k] = k < lanes ? _mm_loadu_ps(reinterpret_cast<const float*>(rows[k] + p)) : _mm_setzero_ps();
        // Before this v[k] holds four pixels of channel k; afterwards it holds the four channels
        // of pixel p + k, which is the packed order.
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        for (size_t k = 0; k < 4; ++k) _mm_storeu_ps(reinterpret_cast<float*>(out + 4 * k), v[k]);
    }
#endif
    for (; p < plane; ++p, out += 4)
        for (size_t k = 0; k < 4; ++k) out[k] = k < lanes ? rows[k][p] : 0u;
}

void unpackQuad(const uint32_t* in, size_t lanes, size_t plane, uint32_t* const rows[4]) {
    size_t p = 0;
#if defined(__SSE2__)
    for (; p + 4 <= plane; p += 4, in += 16) {
        __m128 v[4];
        for (size_t k = 0; k < 4; ++k) v[k] = _mm_loadu_ps(reinterpret_cast<const float*>(in + 4 * k));
        _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]);
        // Stores real lanes only. The caller points the row entries of missing lanes at the last
        // real row, so storing those too would overwrite it with padding.
        for (size_t k = 0; k < lanes; ++k) _mm_storeu_ps(reinterpret_cast<float*>(rows[k] + p), v[k]);
    }
#endif
    for (; p < plane; ++p, in += 4)
        for (size_t k = 0; k < lanes; ++k) rows[k][p] = in[k];
}

// Each conversion walks the destination in order, reading the source through its strides.
template <typename T>
void packNC4HW4(const T* in, T* out, const Planar& s, size_t channelStride, size_t planeStride) {
    size_t blocks = (s.channels + 3) / 4;
    for (size_t n = 0; n < s.batch; ++n) {
        const T* batch = in + n * s.channels * s.plane;
        for (size_t b = 0; b < blocks; ++b, out += s.plane * 4) {
            size_t lanes = std::min<size_t>(4, s.channels - b * 4);
            const T* rows[4];
            // Missing lanes repeat the last real row, so no pointer is formed beyond the source's
            // channels. With 6 channels the second block has 2 lanes and its rows are channels 4,
            // 5, 5, 5; the repeats are not read, as zeros are written for them.
            for (size_t k = 0; k < 4; ++k) rows[k] = batch + (b * 4 + std::min(k, lanes - 1)) * channelStride;
            if constexpr (std::is_same_v<T, uint32_t>) {
                // The vector path loads neighbouring elements, so it needs a channel's pixels side
                // by side. The `continue` still advances `out` by a block, as the loop header does
                // that.
                if (planeStride == 1) {
                    packQuad(rows, lanes, s.plane, out);
                    continue;
                }
            }
            T* pixel = out;
            for (size_t p = 0; p < s.plane; ++p, pixel += 4) {
                size_t at = p * planeStride;
                pixel[0] = rows[0][at];
                pixel[1] = lanes > 1 ? rows[1][at] : T(0);
                pixel[2] = lanes > 2 ? rows[2][at] : T(0);
                pixel[3] = lanes > 3 ? rows[3][at] : T(0);
            }
        }
    }
}

template <typename T>
void unpackNC4HW4(const T* in, T* out, const Planar& s, size_t channelStride, size_t planeStride) {
    size_t blocks = (s.channels + 3) / 4;
    for (size_t n = 0; n < s.batch; ++n) {
        T* batch = out + n * s.channels * s.plane;
        // Whole blocks are consumed even when the last one is partly padding; `lanes` limits what
        // reaches the plain side.
        for (size_t b = 0; b < blocks; ++b, in += s.plane * 4) {
            size_t lanes = std::min<size_t>(4, s.channels - b * 4);
            if constexpr (std::is_same_v<T, uint32_t>) {
                if (planeStride == 1) {
                    T* rows[4];
                    for (size_t k = 0; k < 4; ++k) rows[k] = batch + (b * 4 + std::min(k, lanes - 1)) * channelStride;
                    unpackQuad(in, lanes, s.plane, rows);
                    continue;
                }
            }
            const T* pixel = in;
            for (size_t p = 0; p < s.plane; ++p, pixel += 4)
                for (size_t k = 0; k < lanes; ++k) batch[(b * 4 + k) * channelStride + p * planeStride] = pixel[k];
        }
    }
}

// NCHW <-> NHWC: a transpose of [channels, plane] (or back) per batch.
template <typename T>
void transposePlanes(const T* in, T* out, const Planar& s, bool toChannelsLast) {
    // To NHWC with 3 channels and a plane of 4, rows is 3 and cols is 4: pixel 1 of channel 2
    // moves from in[2 * 4 + 1] = in[9] to out[1 * 3 + 2] = out[5].
    size_t rows = toChannelsLast ? s.channels : s.plane, cols = toChannelsLast ? s.plane : s.channels;
    for (size_t n = 0; n < s.batch; ++n, in += rows * cols, out += rows * cols)
        for (size_t r = 0; r < rows; ++r)
            for (size_t c = 0; c < cols; ++c) out[c * rows + r] = in[r * cols + c];
}

template <typename T>
void convertTyped(const Tensor* src, Tensor* dst) {
    auto s = planarOf(src);
    auto in = src->host<T>();
    auto out = dst->host<T>();
    auto from = TensorUtils::layout(src), to = TensorUtils::layout(dst);
    // Strides of channel and plane in a plain source or destination.
    auto channelStride = [&](Layout l) { return l == Layout::NHWC ? size_t(1) : s.plane; };
    // For 3 channels and 35 pixels, NCHW has a channel stride of 35 and a plane stride of 1, while
    // NHWC has 1 and 3.
    auto planeStride = [&](Layout l) { return l == Layout::NHWC ? s.channels : size_t(1); };
    // The two layouts must differ here: a pair of NC4HW4 tensors would be packed as if the source
    // were plain.
    if (to == Layout::NC4HW4)
        packNC4HW4(in, out, s, channelStride(from), planeStride(from));
    else if (from == Layout::NC4HW4)
        unpackNC4HW4(in, out, s, channelStride(to), planeStride(to));
    else
        transposePlanes(in, out, s, to == Layout::NHWC);
}
}  // namespace

void convertLayout(const Tensor* src, Tensor* dst) {
    // Nothing to move; the loops below would still walk every row of huge empty extents.
    if (TensorUtils::elementCount(src) == 0) return;
    // Below two extents there is no channel axis to pack or move: every layout holds the
    // elements in the same order, and an NC4HW4 one holds no padding.
    if (src->dimensions() < 2) {
        std::memcpy(dst->host<void>(), src->host<void>(), TensorUtils::elementCount(src) * src->getType().bytes());
        return;
    }
    // Values are moved and not interpreted, so the element width alone picks the type; floats
    // travel as uint32_t, which opens the vector path to them.
    switch (src->getType().bytes()) {
        case 1: convertTyped<uint8_t>(src, dst); break;
        case 2: convertTyped<uint16_t>(src, dst); break;
        case 4: convertTyped<uint32_t>(src, dst); break;
        case 8: convertTyped<uint64_t>(src, dst); break;
        default: break;
    }
}

}  // namespace MNN
