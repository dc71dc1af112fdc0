#pragma once
// The g++ 12 rule for coroutine calls, written here once; the places that follow it refer here
// with "(g++ 12 rule: hv/async/named_arguments.hpp)".
//
// g++ 12 copies a temporary or braced argument of a coroutine call bytewise into the
// coroutine's frame and then destroys it twice: once at the end of the caller's co_await
// expression and once with the frame. A string, vector or variant in it then frees memory it
// no longer owns. So a coroutine is always called with named values (locals, members), never
// with a temporary, a braced initializer or a default argument of class type, and a value a
// coroutine uses up is taken by reference rather than by value where it must be.
//
// The header holds no code: it is the rule's one place in the tree.
