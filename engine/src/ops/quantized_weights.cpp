/*
 * Turns the stored forms of a quantized weight array into plain floats. The entry point at the
 * bottom picks a path: an index array goes straight to sparse float expansion, half floats are
 * converted directly, and the remaining types first become one int8 code per weight. A
 * bounds-checked cursor feeds the bit-packed decoders, so their reads must follow the buffer's
 * field order exactly. The codes then pass through one shared scaling step that applies the scales
 * and offsets. Failures travel up as false, and the output vector may already be partly written by
 * then.
 */
#include "ops/quantized_weights.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "core/checked.hpp"

namespace MNN {

namespace {

// Sequential reads from the code buffer that fail, instead of overrunning, at its end.
class ByteReader {
public:
    ByteReader(const int8_t* data, size_t size) : mData(reinterpret_cast<const uint8_t*>(data)), mSize(size) {}
    bool take(size_t n, const uint8_t*& at) {
        // Written as a subtraction because mPos never exceeds mSize, so it cannot wrap, while mPos
        // + n could for a huge n. A failed take leaves the position and `at` untouched.
        if (n > mSize - mPos) return false;
        at = mData + mPos;
        mPos += n;
        return true;
    }
    bool u8(uint32_t& v) {
        const uint8_t* p;
        if (!take(1, p)) return false;
        v = *p;
        return true;
    }
    bool u16(uint32_t& v) {
        const uint8_t* p;
        if (!take(2, p)) return false;
        // Assembled byte by byte as little-endian, which works for any alignment and host byte
        // order.
        v = uint32_t(p[0]) | uint32_t(p[1]) << 8;
        return true;
    }
    bool u32(uint32_t& v) {
        const uint8_t* p;
        if (!take(4, p)) return false;
        v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
        return true;
    }

private:
    const uint8_t* mData;
    size_t mSize;
    size_t mPos = 0;
};

// The blob shape that precedes each code: a dimension count (1 to 4), then the dimensions.
bool readShape(ByteReader& in, bool int32Dims, std::vector<uint32_t>& dims, size_t& count) {
    uint32_t rank;
    if (!in.u8(rank) || rank == 0 || rank > 4) return false;
    dims.resize(rank);
    count = 1;
    for (auto& d : dims) {
        if (!(int32Dims ? in.u32(d) : in.u16(d))) return false;
        auto c = checkedMul(count, d);
        // Checked after every dimension so that a corrupt shape fails before anything of its size
        // is allocated. The limit is in floats because each code becomes one float later.
        if (!c || *c > kMaxTensorBytes / sizeof(float)) return false;
        count = *c;
    }
    return true;
}

// A table of byte values: a count (0 meaning 256), then the values.
bool readValueTable(ByteReader& in, std::vector<int8_t>& values) {
    uint32_t n;
    const uint8_t* p;
    if (!in.u8(n)) return false;
    // A byte cannot hold 256, and an empty table would be useless, so 0 is free to stand for the
    // full table.
    if (n == 0) n = 256;
    if (!in.take(n, p)) return false;
    values.assign(reinterpret_cast<const int8_t*>(p), reinterpret_cast<const int8_t*>(p) + n);
    // The packed indexes refer to the values in ascending order, so both decoders depend on this
    // sort.
    std::sort(values.begin(), values.end());
    return true;
}

// Bits an index into a table of n entries takes (at least 1).
int indexBits(uint32_t n) {
    // Five entries need 3 bits, four need 2, and a single entry still takes 1.
    int bits = 1;
    while ((uint32_t(1) << bits) < n) ++bits;
    return bits;
}

// `count` fields of `bits` bits each, most significant bit first.
bool readFields(ByteReader& in, size_t count, int bits, std::vector<uint32_t>& fields) {
    const uint8_t* p;
    // Rounds up to whole bytes, so the next field group starts on a byte boundary. Taking the
    // bytes before the resize means that a corrupt count fails without a large allocation.
    if (!in.take((count * bits + 7) / 8, p)) return false;
    fields.resize(count);
    for (size_t i = 0; i < count; ++i) {
        uint32_t v = 0;
        size_t bit = i * bits;
        // Fields may straddle bytes: with 3-bit fields, field 2 starts at bit 6 and takes the last
        // two bits of byte 0 and the top bit of byte 1.
        for (int b = 0; b < bits; ++b, ++bit) v = v << 1 | ((p[bit / 8] >> (7 - bit % 8)) & 1);
        fields[i] = v;
    }
    return true;
}

// Type 1: every weight as an index into a table of values.
bool decodeDense(ByteReader& in, bool int32Dims, std::vector<int8_t>& codes) {
    std::vector<uint32_t> dims, indexes;
    std::vector<int8_t> table;
    size_t count;
    if (!readShape(in, int32Dims, dims, count) || !readValueTable(in, table) ||
        !readFields(in, count, indexBits(uint32_t(table.size())), indexes))
        return false;
    codes.resize(count);
    for (size_t i = 0; i < count; ++i) {
        // The field width can express more than the table holds: five values use 3 bits, so 5 to 7
        // must be refused.
        if (indexes[i] >= table.size()) return false;
        codes[i] = table[indexes[i]];
    }
    return true;
}

// Type 2: the weights that differ from the channel's zero code, as steps between their
// positions and indexes into a table of values.
bool decodeSparse(ByteReader& in, bool int32Dims, const flatbuffers::Vector<float>* alpha,
                  std::vector<int8_t>& codes) {
    std::vector<uint32_t> dims, steps, indexes;
    std::vector<int8_t> table;
    size_t count;
    uint32_t nonZero, stepBits;
    if (!readShape(in, int32Dims, dims, count) || !in.u32(nonZero) || !in.u8(stepBits) || stepBits == 0 ||
        stepBits > 8 || !readFields(in, nonZero, int(stepBits), steps) || !readValueTable(in, table))
        return false;
    // The width follows the stored table size, duplicates included, so it has to be computed
    // before the table is shortened below.
    const int valueBits = std::max(1, int(std::ceil(std::log(double(table.size())) / std::log(2.0))));
    if (!readFields(in, nonZero, valueBits, indexes)) return false;
    // Indexes count distinct values only, which is why they are checked against the shortened
    // table.
    table.erase(std::unique(table.begin(), table.end()), table.end());

    codes.assign(count, 0);
    const size_t channels = dims[0];
    if (alpha && channels > 0 && alpha->size() == 2 * channels) {
        // Asymmetric scales: the implicit weights hold the code of 0.
        const int lowest = -(1 << (valueBits - 1));
        const size_t area = count / channels;
        for (size_t c = 0; c < channels; ++c) {
            const float minimum = alpha->Get(2 * c), scale = alpha->Get(2 * c + 1);
            // Inverts the scaling in dequantize. With minimum -1, scale 0.5 and 8-bit values the
            // zero code is 2 - 128 = -126; dequantize shifts the offset to 63 when its lower clamp
            // is -128, and -126 * 0.5 + 63 gives 0.
            const int zero = scale > 1e-6f ? int(std::round((0.0f - minimum) / scale)) + lowest : lowest;
            std::fill(codes.begin() + c * area, codes.begin() + (c + 1) * area, int8_t(zero));
        }
    }
    size_t at = 0;
    for (uint32_t i = 0; i < nonZero; ++i) {
        // The first step counts from position 0, so steps 2 and 3 write positions 2 and 5.
        at += steps[i];
        if (at >= count || indexes[i] >= table.size()) return false;
        codes[at] = table[indexes[i]];
    }
    return true;
}

float halfToFloat(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t exponent = (h >> 10) & 0x1f, mantissa = h & 0x3ff, bits;
    if (exponent == 0x1f) {
        bits = sign | 0x7f800000 | mantissa << 13;
    } else if (exponent != 0) {
        // 112 rebases the exponent from bias 15 to bias 127: 0x3c00 has exponent 15, which becomes
        // 127, giving 1.0.
        bits = sign | (exponent + 112) << 23 | mantissa << 13;
    } else if (mantissa == 0) {
        bits = sign;
    } else {  // subnormal: normalise
        // Each shift towards the implicit leading bit costs one exponent step. For 0x0001 ten
        // shifts leave 103, which is 2^-24.
        exponent = 113;
        while (!(mantissa & 0x400)) {
            mantissa <<= 1;
            --exponent;
        }
        bits = sign | exponent << 23 | (mantissa & 0x3ff) << 13;
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

// The caller must have checked that the index array exists. If an index repeats, the last value
// wins.
bool expandSparseFloats(const fb::IDSTQuan& quan, std::vector<float>& weights, std::string& error) {
    auto index = quan.index();
    auto alpha = quan.alpha();
    if (!alpha || alpha->size() != index->size() || quan.weightSize() > kMaxTensorBytes / sizeof(float)) {
        error = "sparse weights without one value per index";
        return false;
    }
    weights.assign(quan.weightSize(), 0.f);
    for (uint32_t i = 0; i < index->size(); ++i) {
        if (index->Get(i) >= weights.size()) {
            error = "sparse weight index out of range";
            return false;
        }
        weights[index->Get(i)] = alpha->Get(i);
    }
    return true;
}

// Codes times the per-channel (or per-block) scale, plus its offset when asymmetric.
bool dequantize(const fb::IDSTQuan& quan, const std::vector<int8_t>& codes, std::vector<float>& weights,
                std::string& error) {
    if (!quan.alpha() || quan.alpha()->size() == 0) {
        error = "quantized weights without scales";
        return false;
    }
    std::vector<float> alpha(quan.alpha()->begin(), quan.alpha()->end());
    // This form stores minimum and scale pairs even when readType is 0. Its near-zero quantScale
    // must not be multiplied in below, or every weight would collapse towards zero.
    const bool oldInt8 = quan.type() == 4 && quan.aMin() == 0 && std::fabs(quan.quantScale()) < 1e-6f;
    const bool asymmetric = quan.readType() != 0 || oldInt8;
    const size_t groups = asymmetric ? alpha.size() / 2 : alpha.size();
    if (groups == 0 || (asymmetric && alpha.size() % 2) || codes.size() % groups) {
        error = "quantized weight count does not match its scales";
        return false;
    }
    if (asymmetric) {
        // The stored offset belongs to the lowest code, so it is moved to code 0. With minimum -1,
        // scale 0.5 and clamp -128 it becomes 63, and code -128 gives -64 + 63 = -1 again.
        const float clampMin = quan.aMin() == 0 ? -128.f : float(quan.aMin());
        if (clampMin < 0)
            for (size_t g = 0; g < groups; ++g) alpha[2 * g] -= clampMin * alpha[2 * g + 1];
    }
    if (!quan.has_scaleInt() && !oldInt8 && quan.quantScale() != 1.0f)
        for (auto& a : alpha) a *= quan.quantScale();
    const size_t part = codes.size() / groups;
    weights.resize(codes.size());
    for (size_t g = 0; g < groups; ++g) {
        const float offset = asymmetric ? alpha[2 * g] : 0.f, scale = asymmetric ? alpha[2 * g + 1] : alpha[g];
        for (size_t i = g * part; i < (g + 1) * part; ++i) weights[i] = float(codes[i]) * scale + offset;
    }
    return true;
}

}  // namespace

bool decodeQuantizedWeights(const fb::IDSTQuan& quan, std::vector<float>& weights, std::string& error) {
    if (quan.index()) return expandSparseFloats(quan, weights, error);
    auto buffer = quan.buffer();
    if (!buffer) {
        error = "quantized weights without a buffer";
        return false;
    }
    ByteReader in(buffer->data(), buffer->size());
    std::vector<int8_t> codes;
    switch (quan.type()) {
        case 1:
            if (!decodeDense(in, quan.shapeInt32(), codes)) {
                error = "corrupt quantized weight buffer";
                return false;
            }
            break;
        case 2:
            if (!decodeSparse(in, quan.shapeInt32(), quan.alpha(), codes)) {
                error = "corrupt sparse quantized weight buffer";
                return false;
            }
            break;
        case 3: {
            // Half floats carry no shape and no scales, so this case returns without going through
            // dequantize.
            weights.resize(buffer->size() / 2);
            const auto* bytes = reinterpret_cast<const uint8_t*>(buffer->data());
            for (size_t i = 0; i < weights.size(); ++i)
                weights[i] = halfToFloat(uint16_t(bytes[2 * i] | bytes[2 * i + 1] << 8));
            return true;
        }
        // The raw bytes are the codes themselves, with no shape in front, so the reader is not
        // used.
        case 4: codes.assign(buffer->begin(), buffer->end()); break;
        default: error = "unsupported weight quantization type " + std::to_string(quan.type()); return false;
    }
    return dequantize(quan, codes, weights, error);
}

}  // namespace MNN
