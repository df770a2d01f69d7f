// The recording half of the contract doubles: every call as one line of
// text with its arguments, and scripted results by operation name.
//
// Arguments are recorded by value (numbers, pointers); a reference is
// recorded by the address it refers to, so forwarding the same object is
// told apart from passing a copy.
#pragma once

#include <charconv>
#include <cstdint>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace threed_test {

class CallRecorder
{
public:
    virtual ~CallRecorder() = default;

    // Every call so far, oldest first.
    std::vector<std::string> m_calls;
    // Scripted results by operation name, as raw bits widened to 64.
    std::map<std::string, uint64_t> m_results;

    // A result as raw bits: pointers and integers widened, floats as their
    // single-precision pattern.
    template <class T> static uint64_t Bits(T value)
    {
        uint64_t bits = 0;
        if constexpr (std::is_pointer_v<T>)
            bits = reinterpret_cast<uintptr_t>(value);
        else if constexpr (std::is_floating_point_v<T>)
        {
            const float f = static_cast<float>(value);
            std::memcpy(&bits, &f, sizeof(f));
        }
        else
            bits = static_cast<uint64_t>(value);
        return bits;
    }

    template <class T> void Script(const std::string &name, T value) { m_results[name] = Bits(value); }

    std::string LastCall() const { return m_calls.empty() ? std::string() : m_calls.back(); }

    // Records the call without answering.
    template <class... A> void Note(const char *pszName, const A &...args)
    {
        Noting(pszName);
        std::string line(pszName);
        line += '(';
        const char *pszSeparator = "";
        ((line += pszSeparator, Append(line, args), pszSeparator = ", "), ...);
        (void)pszSeparator;
        line += ')';
        m_calls.push_back(std::move(line));
    }

    // Records the call and answers the scripted result.
    template <class R, class... A> R Record(const char *pszName, const A &...args)
    {
        Note(pszName, args...);
        if constexpr (!std::is_void_v<R>)
        {
            auto it = m_results.find(pszName);
            const uint64_t bits = it == m_results.end() ? 0 : it->second;
            if constexpr (std::is_pointer_v<R>)
                return reinterpret_cast<R>(static_cast<uintptr_t>(bits));
            else if constexpr (std::is_floating_point_v<R>)
            {
                float f;
                const uint32_t low = static_cast<uint32_t>(bits);
                std::memcpy(&f, &low, sizeof(f));
                return static_cast<R>(f);
            }
            else if constexpr (std::is_same_v<R, bool>)
                return bits != 0;
            else
                return static_cast<R>(bits);
        }
    }

protected:
    // Sees the name of every call before it is recorded.
    virtual void Noting(const char *) {}

public:
    template <class T> static std::string Format(const T &value)
    {
        std::string text;
        Append(text, value);
        return text;
    }

    // Appends the text of one argument: pointers and addresses in lower-case
    // hexadecimal after "0x" (a reference's after "&0x"), integers in
    // decimal, floating point as a default-formatted stream writes it.
    // Integers and addresses are written without a stream, which would cost
    // more than the rest of a recorded call.
    template <class T> static void Append(std::string &text, const T &value)
    {
        if constexpr (std::is_pointer_v<T>)
            AppendNumber(text.append("0x"), reinterpret_cast<uintptr_t>(value), 16);
        else if constexpr (std::is_same_v<T, bool>)
            text += value ? "true" : "false";
        else if constexpr (std::is_integral_v<T>)
            AppendNumber(text, +value, 10);
        else if constexpr (std::is_arithmetic_v<T>)
        {
            std::ostringstream number;
            number << +value;
            text += number.str();
        }
        else
            AppendNumber(text.append("&0x"), reinterpret_cast<uintptr_t>(&value), 16);
    }

private:
    template <class N> static void AppendNumber(std::string &text, N value, int nBase)
    {
        char digits[72];
        const std::to_chars_result end = std::to_chars(digits, digits + sizeof(digits), value, nBase);
        text.append(digits, end.ptr);
    }
};

} // namespace threed_test
