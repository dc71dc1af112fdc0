#pragma once

namespace hv {

// One visitor of several lambdas, for std::visit over a message's variants.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace hv
