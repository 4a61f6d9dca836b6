// Loading, sessions, tensors and copies through MNN's public API.
#include <MNN/Interpreter.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <random>

#include "core/session.hpp"
#include "test_models.hpp"

using namespace MNN;
using namespace MNN::test;

namespace {

// x [1,3,2,2] (or other dims) NCHW -> ConvertTensor(NC4HW4) -> y
std::vector<uint8_t> packModel(fb::MNN_DATA_FORMAT inputFormat = fb::MNN_DATA_FORMAT_NCHW,
                               std::vector<int> dims = {1, 3, 2, 2}) {
    // Gives the serialized bytes of a net with one input and one op. The default extents of three
    // channels and four pixels are small enough to check by hand, yet leave one lane of NC4HW4 to
    // pad.
    NetBuilder b;
    b.input("x", dims, fb::DataType_DT_FLOAT, inputFormat);
    // Built in b's own buffer because a FlatBuffers offset means something only in the buffer that
    // made it, and built before b.op because a child table must be finished before its parent is
    // started.
    auto info = fb::CreateTensorConvertInfo(b.fbb, inputFormat, fb::MNN_DATA_FORMAT_NC4HW4);
    b.op(fb::OpType_ConvertTensor, {"x"}, {"y"}, fb::OpParameter_TensorConvertInfo, info.Union());
    return b.finish();
}

// Each element holds its own index, so a value found after a copy or run tells which source
// element landed there.
std::vector<float> iota(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = float(i);
    return v;
}

}  // namespace

TEST(Interpreter, DescribesInputsAndOutputsOfASession) {
    auto net = load(packModel());
    ASSERT_TRUE(net);
    auto session = net->createSession(cpuConfig());
    ASSERT_NE(session, nullptr);
    auto& inputs = net->getSessionInputAll(session);
    auto& outputs = net->getSessionOutputAll(session);
    ASSERT_EQ(inputs.size(), 1u);
    ASSERT_EQ(outputs.size(), 1u);
    EXPECT_EQ(inputs.begin()->first, "x");
    EXPECT_EQ(outputs.begin()->second->shape(), (std::vector<int>{1, 3, 2, 2}));
    // NC4HW4 counts channels rounded up to four.
    EXPECT_EQ(outputs.begin()->second->size(), 4 * 4 * 4);
    // The input stays plain NCHW, so its three channels are not rounded up: 3 channels * 4 pixels
    // * 4 bytes = 48, against 64 for the output.
    EXPECT_EQ(inputs.begin()->second->size(), 3 * 4 * 4);
    // A null name picks the sole input, the very same tensor object as in the map, while an
    // unknown name gives null instead of falling back to it.
    EXPECT_EQ(net->getSessionInput(session, nullptr), inputs.begin()->second);
    EXPECT_EQ(net->getSessionInput(session, "nope"), nullptr);
}

TEST(Interpreter, PacksChannelsIntoNC4HW4) {
    auto net = load(packModel());
    auto session = net->createSession(cpuConfig());
    // In NCHW order channel c of pixel p gets the value 4c + p, which is where the 1, 5, 9 of
    // pixel 1 come from.
    fill(net->getSessionInput(session, "x"), iota(12));
    ASSERT_EQ(net->runSession(session), NO_ERROR);
    auto y = net->getSessionOutputAll(session).at("y");
    const float* packed = y->host<float>();
    // [c/4][h][w][c%4]: position (h=0,w=1) holds channels 0,1,2 at x offsets 1,5,9, then a zero lane.
    std::vector<float> expected = {0, 4, 8, 0, 1, 5, 9, 0, 2, 6, 10, 0, 3, 7, 11, 0};
    EXPECT_EQ(std::vector<float>(packed, packed + 16), expected);
    // Reading back must undo the packing: the 16 stored floats become the 12 input values again,
    // with the padding lanes dropped.
    EXPECT_EQ(read(y), iota(12));
}

TEST(Interpreter, SessionsHaveTensorsOfTheirOwn) {
    auto net = load(packModel());
    auto a = net->createSession(cpuConfig());
    auto b = net->createSession(cpuConfig());
    auto ia = net->getSessionInput(a, "x"), ib = net->getSessionInput(b, "x");
    EXPECT_NE(ia, ib);
    // Setting the shape touches only this tensor; resizeSession then carries it through to the
    // output of session a. Session b, made from the same net, must see neither step.
    net->resizeTensor(ia, {1, 3, 4, 4});
    net->resizeSession(a);
    EXPECT_EQ(ib->shape(), (std::vector<int>{1, 3, 2, 2}));
    EXPECT_EQ(net->getSessionOutputAll(a).at("y")->shape(), (std::vector<int>{1, 3, 4, 4}));
    EXPECT_EQ(net->getSessionOutputAll(b).at("y")->shape(), (std::vector<int>{1, 3, 2, 2}));
}

TEST(Interpreter, ReleaseSessionAcceptsOnlyItsOwnSessions) {
    auto net = load(packModel());
    auto other = load(packModel());
    // The count spans sessions of different interpreters, so the checks are relative to its value
    // at the start rather than to zero.
    int before = mnn_engine_live_sessions();
    auto session = net->createSession(cpuConfig());
    auto foreign = other->createSession(cpuConfig());
    EXPECT_EQ(mnn_engine_live_sessions(), before + 2);
    EXPECT_FALSE(net->releaseSession(nullptr));
    EXPECT_FALSE(net->releaseSession(foreign));
    EXPECT_TRUE(net->releaseSession(session));
    // The same pointer a second time is refused like a foreign one, and the count below shows that
    // it was not taken off twice.
    EXPECT_FALSE(net->releaseSession(session));
    EXPECT_EQ(mnn_engine_live_sessions(), before + 1);
    // The foreign session was never released by hand; destroying the interpreter that made it must
    // end it, which brings the count from before + 1 down to before.
    other.reset();
    EXPECT_EQ(mnn_engine_live_sessions(), before);
}

// Released sessions are taken up again: each must still start from the model's shapes, and
// one resized to the shapes it last had must run as a fresh one would.
TEST(Interpreter, ASessionTakenUpAgainStartsFromTheModel) {
    auto net = load(packModel());
    auto first = net->createSession(cpuConfig());
    // Leaves the session at 4x4 when it is released, so any shape carried over to the next session
    // would show up as {1, 3, 4, 4} instead of the model's 2x2.
    net->resizeTensor(net->getSessionInput(first, "x"), {1, 3, 4, 4});
    net->resizeSession(first);
    ASSERT_TRUE(net->releaseSession(first));
    auto again = net->createSession(cpuConfig());
    EXPECT_EQ(net->getSessionInput(again, "x")->shape(), (std::vector<int>{1, 3, 2, 2}));
    EXPECT_EQ(net->getSessionOutputAll(again).at("y")->shape(), (std::vector<int>{1, 3, 2, 2}));
    fill(net->getSessionInput(again, "x"), iota(12));
    ASSERT_EQ(net->runSession(again), NO_ERROR);
    EXPECT_EQ(read(net->getSessionOutputAll(again).at("y")), iota(12));
}

TEST(Interpreter, ASessionWithOpenExtentsTakenUpAgainNeedsItsShapes) {
    auto net = load(packModel(fb::MNN_DATA_FORMAT_NCHW, {1, 3, -1, -1}));
    // The second 2 asks for exactly the shapes the previous session ended with, where a check for
    // unchanged shapes could wrongly skip the layout. The 3 then asks for a real change, from 12
    // elements to 27.
    for (int side : {2, 2, 3}) {
        auto session = net->createSession(cpuConfig());
        auto x = net->getSessionInput(session, "x");
        EXPECT_EQ(x->shape(), (std::vector<int>{1, 3, -1, -1}));
        // Not laid out for any shape yet: nothing can be copied in, and nothing runs.
        std::unique_ptr<Tensor> host(Tensor::create<float>({1, 3, side, side}, nullptr, Tensor::CAFFE));
        EXPECT_FALSE(x->copyFromHostTensor(host.get()));
        EXPECT_NE(net->runSession(session), NO_ERROR);
        net->resizeTensor(x, {1, 3, side, side});
        net->resizeSession(session);
        fill(x, iota(3 * side * side));
        ASSERT_EQ(net->runSession(session), NO_ERROR);
        EXPECT_EQ(read(net->getSessionOutputAll(session).at("y")), iota(3 * side * side));
        // Released at the end of each pass so that the next createSession has a used session to
        // take up.
        ASSERT_TRUE(net->releaseSession(session));
    }
}

TEST(Interpreter, ResizeToAnImpossibleShapeFailsTheRun) {
    auto net = load(packModel());
    auto session = net->createSession(cpuConfig());
    auto x = net->getSessionInput(session, "x");
    // The bad shape is not reported by the resize calls as used here; it surfaces as the result of
    // runSession.
    net->resizeTensor(x, {1, -3, 2, 2});
    net->resizeSession(session);
    EXPECT_EQ(net->runSession(session), COMPUTE_SIZE_ERROR);
    // The extents multiply to 2^30 * 2^30 * 4 = 2^62 elements, and at 4 bytes each that is 2^64,
    // which wraps to 0 in 64-bit arithmetic. A size computed without an overflow check would look
    // tiny.
    net->resizeTensor(x, {1, 1 << 30, 1 << 30, 4});
    net->resizeSession(session);
    EXPECT_EQ(net->runSession(session), COMPUTE_SIZE_ERROR);
    // A failed layout must not stick: a valid shape followed by a resize makes the same session
    // usable again.
    net->resizeTensor(x, {1, 3, 2, 2});
    net->resizeSession(session);
    EXPECT_EQ(net->runSession(session), NO_ERROR);
}

TEST(Tensor, CopyRefusesAnotherElementType) {
    auto net = load(packModel());
    auto session = net->createSession(cpuConfig());
    auto x = net->getSessionInput(session, "x");
    fill(x, iota(12));
    // int32_t is as wide as float and the shape is the same, so byte counts match and only the
    // element type can make the copy fail.
    std::vector<int32_t> ints(12, 7);
    std::unique_ptr<Tensor> host(Tensor::create(x->shape(), halide_type_of<int32_t>(), ints.data(), Tensor::CAFFE));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(x->copyFromHostTensor(host.get()));
    EXPECT_FALSE(testing::internal::GetCapturedStdout().empty());
    // A refused copy must leave the destination as it was, with no 7s written into it.
    EXPECT_EQ(read(x), iota(12));
}

// Planes and channel counts on both sides of the four-pixel and four-channel steps.
TEST(Tensor, PacksAndUnpacksNC4HW4) {
    for (int channels : {1, 3, 4, 5, 8})
        for (int width : {1, 3, 4, 7, 9}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, width " + std::to_string(width));
            // Two batches make a wrong batch stride visible, and a height of 1 makes the plane
            // equal to the width.
            const std::vector<int> dims = {2, channels, 1, width};
            const int plane = width, quads = (channels + 3) / 4;
            std::vector<float> nchw = iota(size_t(2) * channels * plane);
            std::unique_ptr<Tensor> src(Tensor::create(dims, halide_type_of<float>(), nchw.data(), Tensor::CAFFE));
            std::unique_ptr<Tensor> packed(Tensor::create(dims, halide_type_of<float>(), nullptr, Tensor::CAFFE_C4));
            ASSERT_TRUE(packed->copyFromHostTensor(src.get()));
            const float* p = packed->host<float>();
            for (int n = 0; n < 2; ++n)
                for (int q = 0; q < quads; ++q)
                    for (int x = 0; x < plane; ++x)
                        for (int l = 0; l < 4; ++l) {
                            // Lane l of group q is channel q * 4 + l. With 5 channels there are
                            // two groups, and lanes 1 to 3 of the second are channels 5 to 7,
                            // which don't exist and must be zero.
                            const int c = q * 4 + l;
                            const float expected = c < channels ? nchw[(size_t(n) * channels + c) * plane + x] : 0.f;
                            // Worked through for 5 channels, width 3, n=1, q=1, x=2, l=0: c is 4,
                            // the source index is (1 * 5 + 4) * 3 + 2 = 29, and the packed index
                            // is ((1 * 2 + 1) * 3 + 2) * 4 = 44.
                            ASSERT_EQ(p[((size_t(n) * quads + q) * plane + x) * 4 + l], expected);
                        }
            std::unique_ptr<Tensor> back(Tensor::create(dims, halide_type_of<float>(), nullptr, Tensor::CAFFE));
            ASSERT_TRUE(packed->copyToHostTensor(back.get()));
            EXPECT_EQ(std::vector<float>(back->host<float>(), back->host<float>() + nchw.size()), nchw);
        }
}

TEST(Tensor, ConvertsBetweenNHWCAndNCHW) {
    std::vector<float> nchw = iota(12);  // [1,3,2,2]
    std::unique_ptr<Tensor> src(Tensor::create({1, 3, 2, 2}, halide_type_of<float>(), nchw.data(), Tensor::CAFFE));
    // For TENSORFLOW the extents are given in NHWC order, so {1, 2, 2, 3} is the same image as the
    // source's {1, 3, 2, 2}.
    std::unique_ptr<Tensor> nhwc(Tensor::create({1, 2, 2, 3}, halide_type_of<float>(), nullptr, Tensor::TENSORFLOW));
    ASSERT_TRUE(nhwc->copyFromHostTensor(src.get()));
    // Channels of one pixel become neighbours: pixel 0 takes 0, 4 and 8, the first value of each
    // of the three channel planes.
    std::vector<float> expected = {0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11};
    EXPECT_EQ(std::vector<float>(nhwc->host<float>(), nhwc->host<float>() + 12), expected);
    std::unique_ptr<Tensor> back(Tensor::create({1, 3, 2, 2}, halide_type_of<float>(), nullptr, Tensor::CAFFE));
    ASSERT_TRUE(nhwc->copyToHostTensor(back.get()));
    EXPECT_EQ(std::vector<float>(back->host<float>(), back->host<float>() + 12), nchw);
}

TEST(Loader, RefusesBytesThatAreNotAModel) {
    auto model = packModel();
    std::string junk = "definitely not a flatbuffer";
    testing::internal::CaptureStdout();
    EXPECT_EQ(Interpreter::createFromBuffer(nullptr, 10), nullptr);
    // The pointer is good here and only the length is zero, so the length has to be checked
    // separately from the null case above.
    EXPECT_EQ(Interpreter::createFromBuffer(model.data(), 0), nullptr);
    EXPECT_EQ(Interpreter::createFromBuffer(junk.data(), junk.size()), nullptr);
    EXPECT_EQ(Interpreter::createFromFile("/nonexistent/model.mnn"), nullptr);
    EXPECT_EQ(Interpreter::createFromFile(""), nullptr);
    testing::internal::GetCapturedStdout();
    // Tries each proper prefix, from no bytes up to one short of the full model. Output is
    // captured and dropped per pass, since gtest allows only one stdout capture at a time.
    for (size_t cut = 0; cut < model.size(); ++cut) {
        testing::internal::CaptureStdout();
        InterpreterPtr net(Interpreter::createFromBuffer(model.data(), cut));
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(net) << "truncated at " << cut;
    }
}

TEST(Loader, SurvivesCorruptedBytes) {
    auto model = packModel();
    // The fixed seed makes the run repeatable, so a failing trial can be reached again.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 3000; ++trial) {
        auto bytes = model;
        // Cycles through 1 to 4 bit flips per trial. Two flips may hit the same bit and cancel
        // out, leaving the model intact.
        int flips = 1 + trial % 4;
        for (int f = 0; f < flips; ++f) bytes[rng() % bytes.size()] ^= uint8_t(1u << (rng() % 8));
        testing::internal::CaptureStdout();
        // Either outcome is accepted, since a flip may do no harm to the format. The test passes
        // as long as loading, creating a session and running come back without crashing.
        auto net = load(bytes);
        if (net) {
            auto session = net->createSession(cpuConfig());
            // Running is part of the check, but not for flipped extents that ask for gigabytes.
            auto x = session ? net->getSessionInput(session, nullptr) : nullptr;
            if (x && x->usize() < (1u << 20)) net->runSession(session);
        }
        testing::internal::GetCapturedStdout();
    }
}

TEST(Loader, NamesAnOpTypeItDoesNotRun) {
    NetBuilder b;
    b.input("x", {1, 4});
    b.op(fb::OpType_LSTM, {"x"}, {"y"});
    testing::internal::CaptureStdout();
    auto net = load(b.finish());
    auto printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(net);
    // Refusing is not enough: the message must name the op type, so that a user can tell what in
    // the model is unsupported.
    EXPECT_NE(printed.find("LSTM"), std::string::npos) << printed;
}

TEST(Loader, RefusesTensorIndexesOutOfRange) {
    NetBuilder b;
    b.input("x", {1, 4});
    auto model = b.finish();
    // Point the Input op's output at a tensor index beyond the name list by rebuilding by hand.
    flatbuffers::FlatBufferBuilder fbb;
    std::vector<int> dims = {1, 4}, out = {5};
    auto param = fb::CreateInputDirect(fbb, &dims);
    // The only tensor name is "x" at index 0, while the op writes to index 5. The buffer itself is
    // well-formed, so the loader has to compare indexes with the name list to catch this.
    std::vector<flatbuffers::Offset<fb::Op>> ops = {
        fb::CreateOpDirect(fbb, nullptr, fb::OpParameter_Input, param.Union(), "x", &out, fb::OpType_Input)};
    std::vector<flatbuffers::Offset<flatbuffers::String>> names = {fbb.CreateString("x")};
    fbb.Finish(fb::CreateNet(fbb, 0, fbb.CreateVector(ops), 0, fb::ForwardType_CPU, fb::NetSource_ONNX, fbb.CreateVector(names)));
    testing::internal::CaptureStdout();
    InterpreterPtr net(Interpreter::createFromBuffer(fbb.GetBufferPointer(), fbb.GetSize()));
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(net);
}

namespace {
// A file that can't be opened gives an empty vector rather than an error; for a reference file
// that ends in the size comparison of MatchReferenceOutputs.
std::vector<char> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

struct SharedModel {
    const char* name;
    std::vector<int> inputShape;
};

class SharedModels : public testing::TestWithParam<SharedModel> {};

TEST_P(SharedModels, MatchReferenceOutputs) {
    auto& m = GetParam();
    std::string base = std::string(MNN_TEST_MODELS) + "/" + m.name;
    InterpreterPtr net(Interpreter::createFromFile((base + ".mnn").c_str()));
    ASSERT_TRUE(net);
    auto session = net->createSession(cpuConfig());
    auto input = net->getSessionInput(session, nullptr);
    // The shape must be settled and laid out before the input is filled, because the resize
    // decides how many elements the tensor holds.
    net->resizeTensor(input, m.inputShape);
    net->resizeSession(session);
    auto raw = readFile(base + ".in.bin");
    // The files are bare floats of 4 bytes in the machine's byte order, with no header. Copying
    // with memcpy avoids reading a char buffer through a float pointer.
    std::vector<float> data(raw.size() / 4);
    memcpy(data.data(), raw.data(), data.size() * 4);
    fill(input, data);
    ASSERT_EQ(net->runSession(session), NO_ERROR);
    auto& outputs = net->getSessionOutputAll(session);
    ASSERT_EQ(outputs.size(), 1u);
    auto out = read(outputs.begin()->second);
    auto refRaw = readFile(base + ".ref.bin");
    std::vector<float> ref(refRaw.size() / 4);
    memcpy(ref.data(), refRaw.data(), ref.size() * 4);
    // Has to stop the test on a mismatch, because the loop below indexes both vectors by the
    // length of ref.
    ASSERT_EQ(out.size(), ref.size());
    double maxDiff = 0, maxRef = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        maxDiff = std::max(maxDiff, double(std::fabs(out[i] - ref[i])));
        maxRef = std::max(maxRef, double(std::fabs(ref[i])));
    }
    // The error is measured against the largest reference value, not element by element: with a
    // peak of 20, a difference just under 0.002 passes anywhere. An all-zero or empty reference
    // fails, as the quotient is then NaN or infinite.
    EXPECT_LT(maxDiff / maxRef, 1e-4);
}

INSTANTIATE_TEST_SUITE_P(Engine, SharedModels,
                         testing::Values(SharedModel{"mobilenetv2ish", {1, 3, 224, 224}},
                                         SharedModel{"resnetish", {1, 3, 128, 128}},
                                         SharedModel{"ch_ppocr_mobile_v2.0_cls_infer", {1, 3, 48, 192}}),
                         [](const auto& info) {
                             // gtest takes only letters, digits and underscores in parameter
                             // names, so the dot in "v2.0" becomes an underscore. The names must
                             // also stay distinct after this replacement.
                             std::string n = info.param.name;
                             for (auto& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return n;
                         });
