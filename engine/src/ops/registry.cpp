// The table of op types the engine runs, keyed by the model format's op type.
#include <algorithm>
#include <iterator>

#include "ops/op.hpp"

namespace MNN {

// Declares a factory that is defined in another source file. The declarations sit in namespace
// MNN, outside the unnamed namespace, so that they have external linkage. A definition with other
// parameter types would count as a separate overload, and the table entry would then fail to link.
#define MNN_FACTORY(name) std::unique_ptr<OpKernel> name(const fb::Op&, std::string&)
// graph.cpp
MNN_FACTORY(makeInput);
MNN_FACTORY(makeConst);
MNN_FACTORY(makeConvertTensor);
// convolution.cpp
MNN_FACTORY(makeConvolution);
MNN_FACTORY(makeConvolutionDepthwise);
MNN_FACTORY(makeDeconvolution);
MNN_FACTORY(makeDeconvolutionDepthwise);
// pooling.cpp, resize.cpp
MNN_FACTORY(makePooling);
MNN_FACTORY(makePooling3D);
MNN_FACTORY(makeInterp);
MNN_FACTORY(makePadding);
// linear.cpp, normalization.cpp
MNN_FACTORY(makeInnerProduct);
MNN_FACTORY(makeMatMul);
MNN_FACTORY(makeBatchMatMul);
MNN_FACTORY(makeSoftmax);
MNN_FACTORY(makeLayerNorm);
MNN_FACTORY(makeBatchNorm);
MNN_FACTORY(makeScale);
// elementwise.cpp
MNN_FACTORY(makeUnaryOp);
MNN_FACTORY(makeSigmoid);
MNN_FACTORY(makeTanH);
MNN_FACTORY(makeReLU);
MNN_FACTORY(makeReLU6);
MNN_FACTORY(makePReLU);
MNN_FACTORY(makeELU);
MNN_FACTORY(makeSelu);
MNN_FACTORY(makeBinaryOp);
MNN_FACTORY(makeEltwise);
MNN_FACTORY(makeSelect);
MNN_FACTORY(makeCast);
// shape_ops.cpp, tensor_ops.cpp, reduction.cpp
MNN_FACTORY(makeShape);
MNN_FACTORY(makeRank);
MNN_FACTORY(makeSize);
MNN_FACTORY(makeReshape);
MNN_FACTORY(makeFlatten);
MNN_FACTORY(makeSqueeze);
MNN_FACTORY(makeUnsqueeze);
MNN_FACTORY(makeExpandDims);
MNN_FACTORY(makeConcat);
MNN_FACTORY(makeStridedSlice);
MNN_FACTORY(makeSliceTf);
MNN_FACTORY(makeSlice);
MNN_FACTORY(makePack);
MNN_FACTORY(makeUnpack);
MNN_FACTORY(makePermute);
MNN_FACTORY(makeTranspose);
MNN_FACTORY(makeTile);
MNN_FACTORY(makeBroadcastTo);
MNN_FACTORY(makeGatherV2);
MNN_FACTORY(makeGather);
MNN_FACTORY(makeRange);
MNN_FACTORY(makeFill);
MNN_FACTORY(makeZerosLike);
// makeArgMax and makeArgMin are thin wrappers that differ only in the direction they pass on, so
// each op type still has a factory of its own.
MNN_FACTORY(makeArgMax);
MNN_FACTORY(makeArgMin);
MNN_FACTORY(makeTopKV2);
MNN_FACTORY(makeReduction);
#undef MNN_FACTORY

namespace {
// A plain aggregate, so that the table can be a compile-time constant.
struct Entry {
    fb::OpType type;
    KernelFactory factory;
};

// Adding an op takes a factory definition, a declaration above and a row here; without the row the
// engine treats the type as unknown. Being constexpr, the table is ready before any dynamic
// initialisation runs. Naming each factory directly also makes the linker keep it, which
// self-registering objects in a static library could not rely on. Each type should appear once,
// since the search stops at the first match.
constexpr Entry kRegistry[] = {
    {fb::OpType_Input, makeInput},
    {fb::OpType_Const, makeConst},
    {fb::OpType_ConvertTensor, makeConvertTensor},

    {fb::OpType_Convolution, makeConvolution},
    {fb::OpType_ConvolutionDepthwise, makeConvolutionDepthwise},
    {fb::OpType_Deconvolution, makeDeconvolution},
    {fb::OpType_DeconvolutionDepthwise, makeDeconvolutionDepthwise},

    {fb::OpType_Pooling, makePooling},
    {fb::OpType_Pooling3D, makePooling3D},
    {fb::OpType_Interp, makeInterp},
    {fb::OpType_Padding, makePadding},

    {fb::OpType_InnerProduct, makeInnerProduct},
    {fb::OpType_MatMul, makeMatMul},
    {fb::OpType_BatchMatMul, makeBatchMatMul},
    {fb::OpType_Softmax, makeSoftmax},
    {fb::OpType_LayerNorm, makeLayerNorm},
    {fb::OpType_BatchNorm, makeBatchNorm},
    {fb::OpType_Scale, makeScale},

    {fb::OpType_UnaryOp, makeUnaryOp},
    {fb::OpType_Sigmoid, makeSigmoid},
    {fb::OpType_TanH, makeTanH},
    {fb::OpType_ReLU, makeReLU},
    {fb::OpType_ReLU6, makeReLU6},
    {fb::OpType_PReLU, makePReLU},
    {fb::OpType_ELU, makeELU},
    {fb::OpType_Selu, makeSelu},
    {fb::OpType_BinaryOp, makeBinaryOp},
    {fb::OpType_Eltwise, makeEltwise},
    {fb::OpType_Select, makeSelect},
    {fb::OpType_Cast, makeCast},

    {fb::OpType_Shape, makeShape},
    {fb::OpType_Rank, makeRank},
    {fb::OpType_Size, makeSize},
    {fb::OpType_Reshape, makeReshape},
    {fb::OpType_Flatten, makeFlatten},
    {fb::OpType_Squeeze, makeSqueeze},
    {fb::OpType_Unsqueeze, makeUnsqueeze},
    {fb::OpType_ExpandDims, makeExpandDims},
    {fb::OpType_Concat, makeConcat},
    {fb::OpType_StridedSlice, makeStridedSlice},
    {fb::OpType_SliceTf, makeSliceTf},
    {fb::OpType_Slice, makeSlice},
    {fb::OpType_Pack, makePack},
    {fb::OpType_Unpack, makeUnpack},
    {fb::OpType_Permute, makePermute},
    {fb::OpType_Transpose, makeTranspose},
    {fb::OpType_Tile, makeTile},
    {fb::OpType_BroadcastTo, makeBroadcastTo},
    {fb::OpType_GatherV2, makeGatherV2},
    {fb::OpType_Gather, makeGather},
    {fb::OpType_Range, makeRange},
    {fb::OpType_Fill, makeFill},
    {fb::OpType_ZerosLike, makeZerosLike},
    {fb::OpType_ArgMax, makeArgMax},
    {fb::OpType_ArgMin, makeArgMin},
    {fb::OpType_TopKV2, makeTopKV2},
    {fb::OpType_Reduction, makeReduction},
};
}  // namespace

// Returns null for a type that has no row, so the caller must test the result before calling it.
KernelFactory findKernelFactory(fb::OpType type) {
    // A linear scan means the rows need no sorting and can stay grouped by topic.
    auto it = std::find_if(std::begin(kRegistry), std::end(kRegistry),
                           [type](const Entry& e) { return e.type == type; });
    // The factory is only looked up here, not called; its own checks on the op's inputs and
    // parameters run when the caller invokes it.
    return it == std::end(kRegistry) ? nullptr : it->factory;
}

}  // namespace MNN
