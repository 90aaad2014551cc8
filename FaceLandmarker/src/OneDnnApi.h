#pragma once
// The few oneDNN calls whose form changed between its 2.x API (Debian 12) and its 3.x API (Debian 13):
// 3.x dropped the operation descriptors (a primitive descriptor is made from the engine and the shapes
// directly) and the scale of an element-wise post-operation. Everything else the network builder uses is
// the same in both, so only these wrappers know which one is installed.
#include <oneapi/dnnl/dnnl.hpp>
#include <oneapi/dnnl/dnnl_version.h>

namespace facelandmarker::onednn {

using dnnl::memory;

inline void appendEltwise(dnnl::post_ops& ops, dnnl::algorithm algorithm, float alpha, float beta) {
#if DNNL_VERSION_MAJOR >= 3
    ops.append_eltwise(algorithm, alpha, beta);
#else
    ops.append_eltwise(1.f, algorithm, alpha, beta);
#endif
}

// Direct convolution for inference; `dilates` counts the gaps between kernel taps (0: dense).
inline dnnl::convolution_forward::primitive_desc convolution(
    const dnnl::engine& engine, const memory::desc& src, const memory::desc& weights, const memory::desc& bias,
    const memory::desc& dst, const memory::dims& strides, const memory::dims& dilates,
    const memory::dims& padBefore, const memory::dims& padAfter, const dnnl::primitive_attr& attr) {
#if DNNL_VERSION_MAJOR >= 3
    return {engine,  dnnl::prop_kind::forward_inference, dnnl::algorithm::convolution_direct, src, weights, bias, dst,
            strides, dilates, padBefore, padAfter, attr};
#else
    const dnnl::convolution_forward::desc desc(dnnl::prop_kind::forward_inference,
                                               dnnl::algorithm::convolution_direct, src, weights, bias, dst, strides,
                                               dilates, padBefore, padAfter);
    return {desc, attr, engine};
#endif
}

inline dnnl::eltwise_forward::primitive_desc eltwise(const dnnl::engine& engine, dnnl::algorithm algorithm,
                                                     const memory::desc& src, const memory::desc& dst,
                                                     float alpha, float beta) {
#if DNNL_VERSION_MAJOR >= 3
    return {engine, dnnl::prop_kind::forward_inference, algorithm, src, dst, alpha, beta};
#else
    // 2.x describes source and destination by one memory description: they have the same shape and layout.
    (void)dst;
    return {dnnl::eltwise_forward::desc(dnnl::prop_kind::forward_inference, algorithm, src, alpha, beta), engine};
#endif
}

inline dnnl::binary::primitive_desc binary(const dnnl::engine& engine, dnnl::algorithm algorithm,
                                           const memory::desc& first, const memory::desc& second,
                                           const memory::desc& dst, const dnnl::primitive_attr& attr) {
#if DNNL_VERSION_MAJOR >= 3
    return {engine, algorithm, first, second, dst, attr};
#else
    return {dnnl::binary::desc(algorithm, first, second, dst), attr, engine};
#endif
}

} // namespace facelandmarker::onednn
