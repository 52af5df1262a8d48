#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tovarlen {

// Reads a server-sent-event stream fed piece by piece, split anywhere, with lines of any length:
// it holds only an event's type and the line it is in. Lines end in CRLF, LF or CR.
class SseEventReader {
public:
    class Handler {
    public:
        virtual ~Handler() = default;
        // An "event:" line: the type of the event under way.
        virtual void on_event_type(std::string_view type) = 0;
        // The next bytes of a "data:" line's value (the line end left out).
        virtual void on_data(std::string_view bytes) = 0;
        // A "data:" line ended; another may follow in the same event.
        virtual void on_data_line_end() = 0;
        // The blank line that ends an event.
        virtual void on_event_end() = 0;
    };

    static constexpr std::size_t kMaxEventType = 64;

    explicit SseEventReader(Handler& handler) : handler_(handler) {}

    void feed(std::string_view bytes);

private:
    enum class Field { Unknown, Data, Event };
    enum class Place { LineStart, Name, Value, Ignored };

    void end_line();

    Handler& handler_;
    Place place_ = Place::LineStart;
    Field field_ = Field::Unknown;
    std::string name_;
    std::string event_type_;
    bool after_cr_ = false;
    bool value_started_ = false;  // the one space after the colon is behind us
};

}  // namespace tovarlen
