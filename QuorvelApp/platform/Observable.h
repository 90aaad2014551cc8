#pragma once
// Observable objects for views: observers hear that a property is about to change, before the new
// value is stored, as with an ObservableObject's objectWillChange. Used on the main thread only.
#include <functional>
#include <map>
#include <utility>

namespace quorvel {

class ObjectWillChange {
public:
    using Token = int;
    Token subscribe(std::function<void()> observer) {
        observers_.emplace(next_, std::move(observer));
        return next_++;
    }
    void unsubscribe(Token token) { observers_.erase(token); }
    void send() const {
        auto copy = observers_;  // an observer may unsubscribe while being told
        for (auto& [token, observer] : copy) observer();
    }

private:
    std::map<Token, std::function<void()>> observers_;
    Token next_ = 0;
};

template <class T>
class Published {
public:
    Published(ObjectWillChange& publisher, T initial) : publisher_(publisher), value_(std::move(initial)) {}
    const T& get() const { return value_; }
    operator const T&() const { return value_; }
    void set(T value) {
        publisher_.send();
        value_ = std::move(value);
    }

private:
    ObjectWillChange& publisher_;
    T value_;
};

} // namespace quorvel
