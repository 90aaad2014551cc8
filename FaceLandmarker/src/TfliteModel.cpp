/*
 * Checks a TensorFlow Lite flatbuffer once, at load, then answers queries about its single
 * subgraph straight from the owned bytes. load() takes the bytes and runs prepare(), which
 * verifies the flatbuffer, range-checks every tensor, buffer and operator index and every shape,
 * then expands constant data into float vectors keyed by tensor index. The accessors re-read the
 * flatbuffer from bytes_ on each call and keep no pointers into it, so a loaded model can be
 * moved. They rely on prepare() having succeeded and do not range-check the indices passed to
 * them.
 */
#include "TfliteModel.h"

#include "tflite_subset_generated.h"

#include <cstring>

namespace facelandmarker {

namespace {

std::size_t elementCount(const flatbuffers::Vector<int>* shape);

} // namespace

// Rebuilds the float32 bit pattern field by field: the sign moves from bit 15 to bit 31, the 5-bit
// exponent is rebiased from 15 to 127 and the 10-bit mantissa is shifted up by 13. For 0x3C00 the
// exponent is 15 and the mantissa 0, giving (15 - 15 + 127) << 23, the bits of 1.0f.
float halfToFloat(std::uint16_t h) {
    const std::uint32_t sign = (h & 0x8000u) << 16;
    std::uint32_t exponent = (h >> 10) & 0x1f;
    std::uint32_t mantissa = h & 0x3ffu;
    std::uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else { // subnormal: normalise
            // A subnormal half has no implicit leading bit, so the mantissa is shifted until bit
            // 10 is set and the exponent lowered once per shift; that bit is then dropped as the
            // implicit one. For mantissa 1 (2^-24) it takes ten shifts, leaving exponent 103 and
            // mantissa 0, which is 2^(103 - 127).
            exponent = 127 - 15 + 1;
            while ((mantissa & 0x400u) == 0) {
                mantissa <<= 1;
                --exponent;
            }
            mantissa &= 0x3ffu;
            bits = sign | (exponent << 23) | (mantissa << 13);
        }
    } else if (exponent == 0x1f) {
        // All-ones exponent: infinity when the mantissa is zero, otherwise NaN with its payload
        // kept.
        bits = sign | 0x7f800000u | (mantissa << 13);
    } else {
        bits = sign | ((exponent - 15 + 127) << 23) | (mantissa << 13);
    }
    float out;
    std::memcpy(&out, &bits, sizeof out);
    return out;
}

namespace {

// Returns 0 as a failure mark when a dimension is negative or above 2^24; an absent or empty shape
// counts as one element.
std::size_t elementCount(const flatbuffers::Vector<int>* shape) {
    std::size_t n = 1;
    if (shape == nullptr) return 1;
    for (int d : *shape) {
        if (d < 0 || d > (1 << 24)) return 0;
        n *= static_cast<std::size_t>(d);
    }
    return n;
}

} // namespace

std::optional<TfliteModel> TfliteModel::load(std::vector<std::uint8_t> bytes, std::string* error) {
    TfliteModel m;
    m.bytes_ = std::move(bytes);
    if (!m.prepare(error)) return std::nullopt;
    return m;
}

bool TfliteModel::prepare(std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    // At least 8 bytes are needed before the identifier can be read: a 4-byte root offset followed
    // by the 4-byte file identifier.
    if (bytes_.size() < 8 || !tflm::ModelBufferHasIdentifier(bytes_.data()))
        return fail("not a TensorFlow Lite model");
    // Every later read goes through the generated accessors, which depend on this pass having
    // checked the offsets.
    flatbuffers::Verifier verifier(bytes_.data(), bytes_.size());
    if (!tflm::VerifyModelBuffer(verifier)) return fail("corrupt TensorFlow Lite model (flatbuffer check failed)");
    const tflm::Model* m = model();
    if (!m->subgraphs() || m->subgraphs()->size() != 1) return fail("model must have exactly one subgraph");
    if (!m->buffers() || !m->operator_codes()) return fail("model has no buffers or operator codes");
    const tflm::SubGraph* g = graph();
    if (!g->tensors() || !g->operators() || !g->inputs() || !g->outputs()) return fail("model graph is incomplete");
    const int tensors = static_cast<int>(g->tensors()->size());
    auto validTensor = [&](int t) { return t >= 0 && t < tensors; };
    for (int t : *g->inputs())
        if (!validTensor(t)) return fail("graph input out of range");
    for (int t : *g->outputs())
        if (!validTensor(t)) return fail("graph output out of range");
    for (int t = 0; t < tensors; ++t) {
        const tflm::Tensor* tensor = g->tensors()->Get(t);
        if (tensor->buffer() >= m->buffers()->size()) return fail("tensor buffer out of range");
        // Shapes drive every size computed later: positive, of sane rank and size.
        if (tensor->shape()) {
            if (tensor->shape()->size() > 6) return fail("tensor of rank above 6");
            std::size_t n = 1;
            for (int d : *tensor->shape()) {
                // Each dimension must lie in 1..65536 and the running product is capped at 2^26
                // after every step, so the size arithmetic here and in elementCount cannot
                // overflow; a 4x65536x65536 shape fails at its third dimension.
                if (d < 1 || d > 65536) return fail("tensor with a dimension out of range");
                n *= static_cast<std::size_t>(d);
                if (n > (std::size_t{1} << 26)) return fail("tensor too large");
            }
        }
        const tflm::Buffer* buffer = m->buffers()->Get(tensor->buffer());
        if (buffer->data() && buffer->data()->size() > 0) {
            const std::size_t n = elementCount(tensor->shape());
            // Data, when present, must be exactly the element count times 2 bytes for fp16 or 4
            // bytes for any other type; an empty buffer marks a tensor computed at run time and is
            // not checked.
            const std::size_t width = tensor->type() == tflm::TensorType_FLOAT16 ? 2 : 4;
            if (n == 0 || buffer->data()->size() != n * width)
                return fail("tensor '" + (tensor->name() ? tensor->name()->str() : std::string()) +
                            "' data size does not match its shape (truncated model?)");
        }
    }
    const int codes = static_cast<int>(m->operator_codes()->size());
    for (std::uint32_t i = 0; i < g->operators()->size(); ++i) {
        const tflm::Operator* o = g->operators()->Get(i);
        // Optional operator inputs are written as -1 and allowed; outputs must all be real
        // tensors.
        if (o->opcode_index() >= static_cast<std::uint32_t>(codes)) return fail("operator code out of range");
        if (!o->inputs() || !o->outputs()) return fail("operator without inputs or outputs");
        for (int t : *o->inputs())
            if (t != -1 && !validTensor(t)) return fail("operator input out of range");
        for (int t : *o->outputs())
            if (!validTensor(t)) return fail("operator output out of range");
    }
    // Expand constants: float32 and int32 buffers directly, fp16 through their DEQUANTIZE.
    for (int t = 0; t < tensors; ++t) {
        const tflm::Tensor* tensor = g->tensors()->Get(t);
        const tflm::Buffer* buffer = m->buffers()->Get(tensor->buffer());
        // Tensors without data, and types other than float32, int32 and fp16, get no entry in
        // constants_.
        if (!buffer->data() || buffer->data()->size() == 0) continue;
        const std::uint8_t* p = buffer->data()->data();
        const std::size_t n = elementCount(tensor->shape());
        std::vector<float> values(n);
        if (tensor->type() == tflm::TensorType_FLOAT32) {
            // The size check above makes the buffer exactly n * 4 bytes, so this copy stays in
            // bounds.
            std::memcpy(values.data(), p, n * 4);
        } else if (tensor->type() == tflm::TensorType_INT32) {
            for (std::size_t k = 0; k < n; ++k) {
                std::int32_t v;
                // Element by element through memcpy because the buffer bytes need not be aligned
                // for int32 or uint16 reads.
                std::memcpy(&v, p + 4 * k, 4);
                values[k] = static_cast<float>(v);
            }
        } else if (tensor->type() == tflm::TensorType_FLOAT16) {
            for (std::size_t k = 0; k < n; ++k) {
                std::uint16_t h;
                std::memcpy(&h, p + 2 * k, 2);
                values[k] = halfToFloat(h);
            }
        } else {
            continue;
        }
        constants_[t] = std::make_shared<const std::vector<float>>(std::move(values));
    }
    // Operators are scanned in graph order, so a DEQUANTIZE whose input is another DEQUANTIZE's
    // output resolves only if that one comes earlier.
    for (int i = 0; i < operatorCount(); ++i) {
        if (opCode(i) != static_cast<int>(BuiltinOp::Dequantize)) continue;
        auto in = opInputs(i);
        auto out = opOutputs(i);
        if (in.size() != 1 || out.size() != 1) return fail("malformed DEQUANTIZE");
        auto it = constants_.find(in[0]);
        if (it == constants_.end()) return fail("DEQUANTIZE of a non-constant tensor is not supported");
        // The output's declared shape must hold as many elements as the expanded input, so a
        // reader sizing from that shape stays within the shared vector.
        if (elementCount(g->tensors()->Get(out[0])->shape()) != it->second->size())
            return fail("DEQUANTIZE changes the element count");
        // Both tensor indices now refer to one shared vector; an output that already had its own
        // data is replaced.
        constants_[out[0]] = it->second; // the same floats, not a copy
    }
    return true;
}

const tflm::Model* TfliteModel::model() const { return tflm::GetModel(bytes_.data()); }
const tflm::SubGraph* TfliteModel::graph() const { return model()->subgraphs()->Get(0); }
int TfliteModel::operatorCount() const { return static_cast<int>(graph()->operators()->size()); }
const tflm::Operator* TfliteModel::op(int index) const { return graph()->operators()->Get(index); }

int TfliteModel::opCode(int index) const {
    const tflm::OperatorCode* code = model()->operator_codes()->Get(op(index)->opcode_index());
    // Newer files keep codes above 127 in builtin_code; older ones only in the byte field.
    return std::max<int>(code->deprecated_builtin_code(), code->builtin_code());
}

int TfliteModel::opVersion(int index) const {
    return model()->operator_codes()->Get(op(index)->opcode_index())->version();
}

std::string TfliteModel::customName(int index) const {
    const tflm::OperatorCode* code = model()->operator_codes()->Get(op(index)->opcode_index());
    return code->custom_code() ? code->custom_code()->str() : std::string();
}

// The list may contain -1 for an absent optional input; callers must test for it before using an
// entry as a tensor index.
std::vector<int> TfliteModel::opInputs(int index) const {
    return {op(index)->inputs()->begin(), op(index)->inputs()->end()};
}
std::vector<int> TfliteModel::opOutputs(int index) const {
    return {op(index)->outputs()->begin(), op(index)->outputs()->end()};
}

int TfliteModel::tensorCount() const { return static_cast<int>(graph()->tensors()->size()); }

TensorInfo TfliteModel::tensor(int index) const {
    const tflm::Tensor* t = graph()->tensors()->Get(index);
    TensorInfo info;
    info.name = t->name() ? t->name()->str() : std::string();
    if (t->shape()) info.shape.assign(t->shape()->begin(), t->shape()->end());
    info.type = t->type();
    return info;
}

std::vector<int> TfliteModel::graphInputs() const { return {graph()->inputs()->begin(), graph()->inputs()->end()}; }
std::vector<int> TfliteModel::graphOutputs() const {
    return {graph()->outputs()->begin(), graph()->outputs()->end()};
}

// The pointer stays valid as long as this model, or as long as any shared_ptr obtained from
// sharedConstant.
const std::vector<float>* TfliteModel::constant(int tensorIndex) const {
    auto it = constants_.find(tensorIndex);
    return it == constants_.end() ? nullptr : it->second.get();
}

std::shared_ptr<const std::vector<float>> TfliteModel::sharedConstant(int tensorIndex) const {
    auto it = constants_.find(tensorIndex);
    return it == constants_.end() ? nullptr : it->second;
}

// Reads the raw buffer rather than constants_, so the integers stay exact. A non-int32 type,
// absent data or a size that is not a multiple of 4 gives none, while an empty data vector gives
// an empty list.
std::optional<std::vector<int>> TfliteModel::intConstant(int tensorIndex) const {
    const tflm::Tensor* t = graph()->tensors()->Get(tensorIndex);
    if (t->type() != tflm::TensorType_INT32) return std::nullopt;
    const tflm::Buffer* b = model()->buffers()->Get(t->buffer());
    if (!b->data() || b->data()->size() % 4 != 0) return std::nullopt;
    std::vector<int> out(b->data()->size() / 4);
    std::memcpy(out.data(), b->data()->data(), b->data()->size());
    return out;
}

} // namespace facelandmarker
