// A tensor: extents, element type, layout and host memory.
#ifndef MNN_Tensor_hpp
#define MNN_Tensor_hpp

#include <vector>

#include <MNN/HalideRuntime.h>
#include <MNN/MNNDefine.h>

namespace MNN {

class MNN_PUBLIC Tensor {
public:
    struct InsideDescribe;

    // How the extents are ordered: NHWC, NCHW, or NCHW with channels packed by four.
    enum DimensionType { TENSORFLOW, CAFFE, CAFFE_C4 };

    Tensor(int dimSize = 4, DimensionType type = CAFFE);
    ~Tensor();

    Tensor(const Tensor&) = delete;
    Tensor& operator=(const Tensor&) = delete;

    // Wraps data in place when given (the caller keeps ownership); owns zeroed memory otherwise.
    static Tensor* create(const std::vector<int>& shape, halide_type_t type, void* data = nullptr,
                          DimensionType dimType = TENSORFLOW);
    template <typename T>
    static Tensor* create(const std::vector<int>& shape, void* data = nullptr, DimensionType dimType = TENSORFLOW) {
        return create(shape, halide_type_of<T>(), data, dimType);
    }
    static void destroy(Tensor* tensor);

    // Copies between layouts; refuses (printing a line) when the element types differ.
    bool copyFromHostTensor(const Tensor* hostTensor);
    bool copyToHostTensor(Tensor* hostTensor) const;

    const halide_buffer_t& buffer() const { return mBuffer; }
    halide_buffer_t& buffer() { return mBuffer; }

    DimensionType getDimensionType() const;
    inline halide_type_t getType() const { return mBuffer.type; }

    template <typename T>
    T* host() const {
        return (T*)mBuffer.host;
    }

    int dimensions() const { return mBuffer.dimensions; }
    std::vector<int> shape() const;
    // Bytes of host memory; an NC4HW4 tensor counts its channels rounded up to four.
    int size() const;
    size_t usize() const;
    inline int elementSize() const { return size() / mBuffer.type.bytes(); }

    inline int length(int index) const { return mBuffer.dim[index].extent; }
    inline int stride(int index) const { return mBuffer.dim[index].stride; }
    inline void setLength(int index, int length) { mBuffer.dim[index].extent = length; }
    inline void setStride(int index, int stride) { mBuffer.dim[index].stride = stride; }

private:
    halide_buffer_t mBuffer;
    struct InsideDescribe* mDescribe;

    friend class TensorUtils;
};

}  // namespace MNN

#endif
