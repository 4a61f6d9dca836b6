// Float weights of a convolution or inner product that the model stores quantized (IDSTQuan),
// decoded the way MNN's converter encodes them for float models.
#pragma once

#include <string>
#include <vector>

#include "mnn_generated.h"

namespace MNN {

// Decodes every weight of `quan` into `weights` (in the order of the float weight array it
// replaces): the sparse float form (index + alpha), bit-packed dense (type 1) and sparse
// (type 2) codes, float16 (type 3) and raw int8 (type 4), with symmetric or asymmetric
// scales per output channel or block. False with `error` set for any other form or a
// corrupt buffer.
bool decodeQuantizedWeights(const fb::IDSTQuan& quan, std::vector<float>& weights, std::string& error);

}  // namespace MNN
