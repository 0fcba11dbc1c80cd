#pragma once

// A line of the monitor's forms before it is written: what it shows (an event's name) and its
// fields, in the order every form shows them, each a number or a word. The panel's events and
// what is shown beside them (the host's packets, the bytes the framing dropped) are written
// from it in the same way, so that the forms cannot drift apart.
namespace protocol {

struct LineFields {
    struct Field {
        const char* name = nullptr;
        int number = 0;
        const char* text = nullptr;  // a word instead of the number
    };
    static constexpr int kMax = 6;

    const char* event = nullptr;
    Field field[kMax];
    int count = 0;
    // A word made for this line (a code's text, a list of names), which a field points at.
    char word[128] = {};

    void add(const char* name, int number) {
        if (count < kMax) field[count++] = {name, number, nullptr};
    }
    void add(const char* name, const char* text) {
        if (count < kMax) field[count++] = {name, 0, text};
    }
};

}  // namespace protocol
