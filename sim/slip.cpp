/*
 * Turns payloads into SLIP frames and takes a byte stream apart again, in two ways. The decoder
 * strips escapes and hands over payloads, while the splitter leaves each frame encoded and passes
 * every other byte through, so its output joined together is the input. Both keep their state
 * between calls, so a frame may arrive in pieces over several feeds.
 */
#include "sim/slip.hpp"

namespace sim {

Bytes slip_encode(std::span<const uint8_t> payload) {
    Bytes out;
    // Eight spare bytes cover the two delimiters and six escapes; more escapes just make the
    // vector grow.
    out.reserve(payload.size() + 8);
    out.push_back(SLIP_END);
    for (uint8_t b : payload) {
        if (b == SLIP_END) {
            out.push_back(SLIP_ESC);
            out.push_back(SLIP_ESC_END);
        } else if (b == SLIP_ESC) {
            out.push_back(SLIP_ESC);
            out.push_back(SLIP_ESC_ESC);
        } else {
            out.push_back(b);
        }
    }
    out.push_back(SLIP_END);
    return out;
}

void SlipDecoder::reset() {
    state_ = State::Outside;
    frame_.clear();
    overflow_ = false;
}

void SlipDecoder::feed(std::span<const uint8_t> data, std::vector<Bytes>& frames) {
    for (uint8_t b : data) {
        switch (state_) {
        case State::Outside:
            if (b == SLIP_END) {
                state_ = State::Inside;
                frame_.clear();
                overflow_ = false;
            }
            break;  // anything else is line noise
        case State::Inside:
            if (b == SLIP_END) {
                // An empty frame is a doubled delimiter: stay inside, a frame starts here.
                if (frame_.empty()) break;
                // An overlong frame is still followed to its delimiter, so that its tail isn't
                // taken for a new frame, and then dropped.
                if (!overflow_) frames.push_back(std::move(frame_));
                frame_.clear();
                state_ = State::Outside;
            } else if (b == SLIP_ESC) {
                state_ = State::Escape;
            } else if (frame_.size() < max_frame_) {
                frame_.push_back(b);
            } else {
                overflow_ = true;
            }
            break;
        case State::Escape:
            if (b == SLIP_ESC_END || b == SLIP_ESC_ESC) {
                if (frame_.size() < max_frame_)
                    frame_.push_back(b == SLIP_ESC_END ? SLIP_END : SLIP_ESC);
                else
                    overflow_ = true;
                state_ = State::Inside;
            } else if (b == SLIP_END) {
                // A broken escape: the frame is lost, and this delimiter opens the next one.
                frame_.clear();
                overflow_ = false;
                state_ = State::Inside;
            } else {
                // The rest of this frame is skipped as noise. Its closing delimiter then opens a
                // frame, and the next frame's own opening one counts as doubled, so that frame
                // still decodes.
                reset();
            }
            break;
        }
    }
}

void SlipFrameSplitter::feed(std::span<const uint8_t> data, std::vector<Piece>& out) {
    Bytes loose;
    auto flush_loose = [&] {
        if (!loose.empty()) out.push_back({std::move(loose), false});
        loose.clear();
    };
    for (uint8_t b : data) {
        if (passing_) {
            loose.push_back(b);
            if (b == SLIP_END) passing_ = false;  // the overlong frame ends here
            continue;
        }
        if (!inside_) {
            if (b == SLIP_END) {
                // Loose bytes go out before the frame opens, which keeps the pieces in stream
                // order.
                flush_loose();
                inside_ = true;
                pending_.assign(1, b);
            } else {
                loose.push_back(b);
            }
            continue;
        }
        // A delimiter arriving at the limit still completes the frame; any other byte releases
        // everything held.
        if (pending_.size() >= max_encoded_ && b != SLIP_END) {
            loose.insert(loose.end(), pending_.begin(), pending_.end());
            loose.push_back(b);
            pending_ = Bytes();
            inside_ = false;
            passing_ = true;
            continue;
        }
        pending_.push_back(b);
        // Three bytes are the least for a frame: delimiter, content, delimiter. C0 C0 01 C0 gives
        // a loose C0, then the frame C0 01 C0.
        if (b == SLIP_END && pending_.size() > 2) {
            out.push_back({std::move(pending_), true});
            pending_.clear();
            inside_ = false;
        } else if (b == SLIP_END) {
            // A doubled delimiter: the first one goes out as it is, the second opens the frame.
            out.push_back({Bytes{SLIP_END}, false});
            pending_.assign(1, b);
        }
    }
    // Loose bytes never wait for the next call; only an open frame stays in pending_.
    flush_loose();
}

}  // namespace sim
