#include "Platform/Http/HttpStream.h"

#include <algorithm>
#include <cstring>

#include "Platform/Net/Socket.h"

namespace kestrin {
namespace {

[[noreturn]] void BodyFault(const wchar_t* what) {
    throw HttpError(what, HttpFailureKind::Fetch);
}

}  // namespace

std::string_view HttpReceiver::ReadLine(Deadline deadline) {
    for (;;) {
        const char* begin = buffer_.data() + begin_;
        const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', end_ - begin_));
        if (newline != nullptr) {
            std::size_t length = static_cast<std::size_t>(newline - begin);
            begin_ += length + 1;
            if (length > 0 && begin[length - 1] == '\r') {
                --length;
            }
            return {begin, length};
        }
        if (end_ - begin_ > kMaxHttpLineLength + 1) {
            throw HttpError(L"The server's reply is malformed: a line is too long",
                            HttpFailureKind::Fetch);
        }
        if (begin_ > 0) {
            std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        const std::size_t got =
            stream_.Receive(buffer_.data() + end_, buffer_.size() - end_, deadline);
        if (got == 0) {
            throw HttpError(L"The server closed the connection before its reply was complete",
                            HttpFailureKind::Fetch);
        }
        end_ += got;
    }
}

HttpHead HttpReceiver::ReadHead(Deadline deadline) {
    for (int interim = 0;; ++interim) {
        HttpHeadParser parser;
        while (!parser.AddLine(ReadLine(deadline))) {
        }
        const HttpHead& head = parser.Head();
        if (head.Status >= 200) {
            return head;
        }
        if (interim == kMaxInterimReplies) {
            throw HttpError(L"The server sent too many interim replies", HttpFailureKind::Fetch);
        }
    }
}

HttpBody::HttpBody(HttpReceiver& receiver, const HttpHead& head, int waitMs, bool connectionStays)
    : receiver_(receiver),
      remaining_(head.ContentLength),
      chunked_(head.Chunked),
      waitMs_(waitMs),
      connectionStays_(connectionStays) {}

void HttpBody::SendAll(std::string_view /*data*/, Deadline /*deadline*/) {
    throw SocketError(L"A reply's body cannot be sent to", 0, false);
}

std::size_t HttpBody::ReceiveRaw(char* buffer, std::size_t size, Deadline deadline) {
    const std::string_view pending = receiver_.Pending();
    if (!pending.empty()) {
        const std::size_t take = std::min(size, pending.size());
        std::memcpy(buffer, pending.data(), take);
        receiver_.Consume(take);
        return take;
    }
    return receiver_.Stream().Receive(buffer, size, deadline);
}

// After the announced length: the server closes with Connection: close, and any byte before
// that is a body longer than it said. A server that keeps the connection open (or whose close
// the TLS layer does not see) is given a short wait, not a whole one: the length was met, and
// bytes beyond it come with the body or not at all.
void HttpBody::CheckNothingBeyond(Deadline deadline) {
    char extra = 0;
    try {
        const int wait = std::min(waitMs_, kBeyondLengthWaitMs);
        if (ReceiveRaw(&extra, 1, std::min(deadline, DeadlineAfter(wait))) > 0) {
            BodyFault(L"The server sent more than the size it announced");
        }
    } catch (const SocketError& error) {
        if (!error.TimedOut()) {
            throw;
        }
    }
}

std::size_t HttpBody::Receive(char* buffer, std::size_t size, Deadline deadline) {
    if (ended_ || size == 0) {
        return 0;
    }
    if (chunked_) {
        for (;;) {
            if (rawBegin_ < rawEnd_) {
                std::string_view input(raw_.data() + rawBegin_, rawEnd_ - rawBegin_);
                const std::size_t copied = decoder_.Decode(input, buffer, size);
                rawBegin_ = rawEnd_ - input.size();
                if (copied > 0) {
                    return copied;
                }
            }
            if (decoder_.Done()) {
                ended_ = true;
                return 0;
            }
            rawBegin_ = 0;
            rawEnd_ = ReceiveRaw(raw_.data(), raw_.size(), deadline);
            if (rawEnd_ == 0) {
                BodyFault(L"The transfer was cut off before the body's last chunk");
            }
        }
    }
    if (remaining_) {
        if (*remaining_ == 0) {
            if (!connectionStays_) {
                CheckNothingBeyond(deadline);
            }
            ended_ = true;
            return 0;
        }
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(size, *remaining_));
        const std::size_t got = ReceiveRaw(buffer, want, deadline);
        if (got == 0) {
            BodyFault(L"The transfer was cut off before the size the server announced");
        }
        *remaining_ -= got;
        return got;
    }
    const std::size_t got = ReceiveRaw(buffer, size, deadline);
    if (got == 0) {
        if (!receiver_.Stream().EndConfirmed()) {
            BodyFault(
                L"The secure connection ended without the server's close, and the server "
                L"announced no size");
        }
        ended_ = true;
    }
    return got;
}

}  // namespace kestrin
