#pragma once
// A callable that may own what cannot be copied: std::move_only_function where the standard library has it.

#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace qov {

#if defined(__cpp_lib_move_only_function)
template <class Signature>
using MoveOnlyFunction = std::move_only_function<Signature>;
#else
// For standard libraries that lack std::move_only_function (libc++ before 19): construction from a callable,
// a call and a test for emptiness, which is all the library uses of it.
template <class Signature>
class MoveOnlyFunction;

template <class R, class... Args>
class MoveOnlyFunction<R(Args...)> {
public:
    MoveOnlyFunction() = default;
    template <class F>
        requires(!std::is_same_v<std::remove_cvref_t<F>, MoveOnlyFunction> &&
                 std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
    MoveOnlyFunction(F&& f) : callable_(std::make_unique<Held<std::decay_t<F> > >(std::forward<F>(f))) {}
    R operator()(Args... args) { return callable_->call(std::forward<Args>(args)...); }
    explicit operator bool() const noexcept { return callable_ != nullptr; }

private:
    struct Callable {
        virtual ~Callable() = default;
        virtual R call(Args&&... args) = 0;
    };
    template <class F>
    struct Held final : Callable {
        template <class G>
        explicit Held(G&& g) : f(std::forward<G>(g)) {}
        R call(Args&&... args) override { return std::invoke(f, std::forward<Args>(args)...); }
        F f;
    };
    std::unique_ptr<Callable> callable_;
};
#endif

}  // namespace qov
