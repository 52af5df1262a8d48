#pragma once

// What an HTTP/1.1 answer has ready to go out, written in one gather write: its head, the
// pieces of its body that are at hand, and its end. A streamed answer whose back end delivered it
// whole (head, events and end in one read) leaves in one system call instead of one per part.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <charconv>
#include <string>
#include <vector>

namespace tovarlen::http_server {

// The size line of a chunk: hexadecimal digits and CRLF.
struct ChunkSize {
    std::array<char, 20> text{};
    std::size_t length = 0;

    explicit ChunkSize(std::size_t size) {
        const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size() - 2, size, 16);
        end[0] = '\r';
        end[1] = '\n';
        length = static_cast<std::size_t>(end + 2 - text.data());
    }
    boost::asio::const_buffer buffer() const { return boost::asio::buffer(text.data(), length); }
};

class GatheredOutput {
public:
    // Pieces are framed as chunks, or sent bare (HTTP/1.0, ended by the close).
    explicit GatheredOutput(bool chunked) : chunked_(chunked) {}

    void add_head(std::string head) { head_ = std::move(head); }
    void add_piece(std::string piece) { pieces_.push_back(std::move(piece)); }
    // The last chunk, which ends a chunked body.
    void add_end() { end_ = chunked_; }
    bool empty() const { return head_.empty() && pieces_.empty() && !end_; }

    // Writes everything gathered and forgets it; nothing to write is no error.
    template <class Stream>
    boost::asio::awaitable<boost::system::error_code> flush(Stream& stream) {
        if (empty()) {
            co_return boost::system::error_code();
        }
        buffers_.clear();
        sizes_.clear();
        sizes_.reserve(pieces_.size());  // the buffers point into it: no reallocation after this
        if (!head_.empty()) {
            buffers_.push_back(boost::asio::buffer(head_));
        }
        for (const std::string& piece : pieces_) {
            if (chunked_) {
                buffers_.push_back(sizes_.emplace_back(piece.size()).buffer());
            }
            buffers_.push_back(boost::asio::buffer(piece));
            if (chunked_) {
                buffers_.push_back(boost::asio::buffer("\r\n", 2));
            }
        }
        if (end_) {
            buffers_.push_back(boost::asio::buffer("0\r\n\r\n", 5));
        }
        auto [error, written] =
            co_await boost::asio::async_write(stream, buffers_, boost::asio::as_tuple(boost::asio::use_awaitable));
        head_.clear();
        pieces_.clear();
        end_ = false;
        co_return error;
    }

private:
    bool chunked_;
    std::string head_;
    std::vector<std::string> pieces_;
    bool end_ = false;
    std::vector<ChunkSize> sizes_;
    std::vector<boost::asio::const_buffer> buffers_;
};

}  // namespace tovarlen::http_server
