// Structure-aware fuzzing: mutates the scalars of a valid model in place (op parameters,
// dims, tensor indexes, op and union types, weights) and shortens its vectors, so that
// mutants stay well-formed FlatBuffers and reach the op factories and shape inference
// instead of stopping at the verifier. Any input is then exercised like load_fuzzer's.
#include "exercise.hpp"

#include <flatbuffers/reflection.h>

#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "mnn_bfbs_generated.h"
#include "mnn_generated.h"

extern "C" size_t LLVMFuzzerMutate(uint8_t* data, size_t size, size_t maxSize);

namespace {

using MNN::fuzz::kKnobBytes;

enum class SiteKind { Byte, Short, Int, Long, Float, Double, VectorLength };

// A mutable place in the buffer: its offset and how to rewrite it.
struct Site {
    size_t offset;
    SiteKind kind;
};

// Walks a verified buffer through the binary schema and records every scalar that is
// present, every vector length, and the first elements of every scalar vector.
class SiteCollector {
public:
    SiteCollector(const reflection::Schema& schema, const uint8_t* base) : mSchema(schema), mBase(base) {}

    void table(const flatbuffers::Table* t, const reflection::Object& object, int depth) {
        if (!t || depth > kMaxDepth) return;
        for (auto field : *object.fields()) {
            if (field->deprecated()) continue;
            auto type = field->type()->base_type();
            if (flatbuffers::IsScalar(type)) {
                if (auto at = t->GetOptionalFieldOffset(field->offset()))
                    scalar(reinterpret_cast<const uint8_t*>(t) + at, type);
            } else if (type == reflection::Obj) {
                auto child = mSchema.objects()->Get(field->type()->index());
                if (!child->is_struct()) table(t->GetPointer<const flatbuffers::Table*>(field->offset()), *child, depth + 1);
            } else if (type == reflection::Union) {
                if (auto member = unionMember(t, object, *field))
                    table(t->GetPointer<const flatbuffers::Table*>(field->offset()), *member, depth + 1);
            } else if (type == reflection::Vector) {
                vector(t->GetPointer<const flatbuffers::VectorOfAny*>(field->offset()), *field->type(), depth);
            }
        }
    }

    std::vector<Site> sites;

private:
    static constexpr int kMaxDepth = 8;
    static constexpr uint32_t kElementsPerVector = 16;

    void scalar(const uint8_t* at, reflection::BaseType type) {
        SiteKind kind;
        switch (flatbuffers::GetTypeSize(type)) {
            case 1: kind = SiteKind::Byte; break;
            case 2: kind = SiteKind::Short; break;
            case 4: kind = type == reflection::Float ? SiteKind::Float : SiteKind::Int; break;
            case 8: kind = type == reflection::Double ? SiteKind::Double : SiteKind::Long; break;
            default: return;
        }
        sites.push_back({static_cast<size_t>(at - mBase), kind});
    }

    void vector(const flatbuffers::VectorOfAny* v, const reflection::Type& type, int depth) {
        if (!v) return;
        sites.push_back({static_cast<size_t>(reinterpret_cast<const uint8_t*>(v) - mBase), SiteKind::VectorLength});
        auto element = type.element();
        if (flatbuffers::IsScalar(element)) {
            auto size = flatbuffers::GetTypeSize(element);
            for (uint32_t i = 0; i < v->size() && i < kElementsPerVector; ++i) scalar(v->Data() + i * size, element);
        } else if (element == reflection::Obj) {
            auto child = mSchema.objects()->Get(type.index());
            if (child->is_struct()) return;
            for (uint32_t i = 0; i < v->size(); ++i)
                table(flatbuffers::GetAnyVectorElemPointer<const flatbuffers::Table>(v, i), *child, depth + 1);
        }
    }

    // The table type a union field holds, or nullptr for NONE or an unknown member.
    const reflection::Object* unionMember(const flatbuffers::Table* t, const reflection::Object& object,
                                          const reflection::Field& field) {
        auto typeField = object.fields()->LookupByKey((field.name()->str() + flatbuffers::UnionTypeFieldSuffix()).c_str());
        if (!typeField) return nullptr;
        auto code = t->GetField<uint8_t>(typeField->offset(), 0);
        auto value = mSchema.enums()->Get(field.type()->index())->values()->LookupByKey(code);
        if (!code || !value || !value->union_type()) return nullptr;
        return mSchema.objects()->Get(value->union_type()->index());
    }

    const reflection::Schema& mSchema;
    const uint8_t* mBase;
};

template <typename T>
T pick(std::minstd_rand& rng, std::initializer_list<T> values) {
    return values.begin()[rng() % values.size()];
}

// Values that sit on the edges shape arithmetic gets wrong: 0, -1, one past a small
// extent, overflowing products and the type's limits.
int64_t interestingInt(std::minstd_rand& rng, int64_t current, int64_t min, int64_t max) {
    switch (rng() % 4) {
        case 0: return static_cast<int64_t>(rng() % 14) - 3;
        case 1: return current + pick<int64_t>(rng, {-1, 1, -2, 2});
        case 2: return -current;
        default: return pick<int64_t>(rng, {min, max, max / 2 + 1, 1 << 15, 1 << 16, 1 << 20, 1 << 30, 46341, -65536});
    }
}

double interestingFloat(std::minstd_rand& rng, double current) {
    switch (rng() % 3) {
        case 0: return pick<double>(rng, {0.0, -0.0, 1.0, -1.0, 0.5, 1e-30, 1e30, -1e30, 3.4e38, 16777217.0});
        case 1: return pick<double>(rng, {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                                          std::numeric_limits<double>::quiet_NaN()});
        default: return current * pick<double>(rng, {-1.0, 2.0, 1000.0, 1e-3});
    }
}

template <typename T>
void rewriteInt(uint8_t* at, std::minstd_rand& rng) {
    T value;
    std::memcpy(&value, at, sizeof value);
    value = static_cast<T>(interestingInt(rng, value, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
    std::memcpy(at, &value, sizeof value);
}

template <typename T>
void rewriteFloat(uint8_t* at, std::minstd_rand& rng) {
    T value;
    std::memcpy(&value, at, sizeof value);
    value = static_cast<T>(interestingFloat(rng, value));
    std::memcpy(at, &value, sizeof value);
}

void mutate(uint8_t* base, const Site& site, std::minstd_rand& rng) {
    uint8_t* at = base + site.offset;
    switch (site.kind) {
        case SiteKind::Byte: rewriteInt<int8_t>(at, rng); break;
        case SiteKind::Short: rewriteInt<int16_t>(at, rng); break;
        case SiteKind::Int: rewriteInt<int32_t>(at, rng); break;
        case SiteKind::Long: rewriteInt<int64_t>(at, rng); break;
        case SiteKind::Float: rewriteFloat<float>(at, rng); break;
        case SiteKind::Double: rewriteFloat<double>(at, rng); break;
        case SiteKind::VectorLength: {
            // Only shorter: the elements stay inside the buffer, so the mutant still verifies.
            uint32_t length;
            std::memcpy(&length, at, sizeof length);
            if (length > 0) length = static_cast<uint32_t>(rng() % length);
            std::memcpy(at, &length, sizeof length);
            break;
        }
    }
}

std::vector<Site> collectSites(const uint8_t* model, size_t size) {
    flatbuffers::Verifier verifier(model, size);
    if (!MNN::fb::VerifyNetBuffer(verifier)) return {};
    auto& schema = *reflection::GetSchema(MNN::fb::NetBinarySchema::data());
    SiteCollector collector(schema, model);
    collector.table(flatbuffers::GetAnyRoot(model), *schema.root_table(), 0);
    return std::move(collector.sites);
}

}  // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t* data, size_t size, size_t maxSize, unsigned int seed) {
    std::minstd_rand rng(seed);
    if (size < kKnobBytes || rng() % 8 == 0) return LLVMFuzzerMutate(data, size, maxSize);
    const size_t modelBytes = size - kKnobBytes;
    if (rng() % 8 == 0) {
        // Other shapes and data for the same model; the knob block keeps its size.
        LLVMFuzzerMutate(data + modelBytes, kKnobBytes, kKnobBytes);
        return size;
    }
    auto sites = collectSites(data, modelBytes);
    if (sites.empty()) return LLVMFuzzerMutate(data, size, maxSize);
    for (unsigned n = 1 + rng() % 3; n > 0; --n) mutate(data, sites[rng() % sites.size()], rng);
    return size;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    MNN::fuzz::exerciseInput(data, size);
    return 0;
}
