// A recording trace session over the service's trace provider, for asserting log lines:
//
//   platform::testing::FreshMachine();
//   TraceRecorder rec;                       // enabled at information level, after the machine
//   ...
//   EXPECT_TRUE(rec.Has(TRACE_LEVEL_ERROR, "Utils", "ArrayDwordSwap", "Trying to ...")) << rec.Dump();
//
// The session belongs to the current machine: a machine reset stops it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/Trace.h"
#include "platform/etw.h"

struct LogLine {
    unsigned char level = 0;
    std::string file;
    std::string function;
    int line = 0;
    bool hasText = false;  // message 11 (with text) rather than 10
    std::string text;
};

class TraceRecorder {
public:
    explicit TraceRecorder(unsigned char level = TRACE_LEVEL_INFORMATION, ULONG flags = WPP_FLAG_ENABLED)
        : session_(platform::etw::StartSession(L"TraceRecorder")),
          recorder_(std::make_shared<platform::etw::RecordingConsumer>()) {
        session_->AddConsumer(recorder_);
        session_->EnableProvider(WPP_CONTROL_GUID, level, flags);
    }
    ~TraceRecorder() { session_->Stop(); }
    TraceRecorder(const TraceRecorder&) = delete;
    TraceRecorder& operator=(const TraceRecorder&) = delete;

    platform::etw::Session& session() { return *session_; }
    std::vector<platform::etw::TraceRecord> Records() const { return recorder_->Records(); }

    // The service's log lines so far, in order.
    std::vector<LogLine> Lines() const {
        std::vector<LogLine> lines;
        for (const auto& r : recorder_->Records()) {
            if (!(r.messageGuid == WPP_MESSAGE_GUID)) continue;
            if (r.messageNumber != WPP_MESSAGE_TEXT && r.messageNumber != WPP_MESSAGE_NO_TEXT) continue;
            LogLine l;
            l.level = r.level;
            l.file = r.Text(0);
            l.function = r.Text(1);
            l.line = static_cast<int>(r.Integer(2));
            l.hasText = r.messageNumber == WPP_MESSAGE_TEXT;
            l.text = l.hasText ? r.Text(3) : std::string();
            lines.push_back(std::move(l));
        }
        return lines;
    }

    // A line with exactly this level, file, function and text.
    bool Has(unsigned char level, const std::string& file, const std::string& function,
             const std::string& text) const {
        return Count(level, file, function, text) > 0;
    }
    size_t Count(unsigned char level, const std::string& file, const std::string& function,
                 const std::string& text) const {
        size_t n = 0;
        for (const auto& l : Lines())
            if (l.level == level && l.file == file && l.function == function && l.text == text) ++n;
        return n;
    }
    // A line at this level whose text contains `fragment`.
    bool HasContaining(unsigned char level, const std::string& fragment) const {
        for (const auto& l : Lines())
            if (l.level == level && l.text.find(fragment) != std::string::npos) return true;
        return false;
    }
    // A line with this text, at any level and from anywhere.
    bool HasText(const std::string& text) const {
        for (const auto& l : Lines())
            if (l.text == text) return true;
        return false;
    }
    // Lines at `level` or more severe (lower values).
    size_t CountAtLeast(unsigned char level) const {
        size_t n = 0;
        for (const auto& l : Lines())
            if (l.level != 0 && l.level <= level) ++n;
        return n;
    }

    void Clear() { recorder_->Clear(); }

    // Every line, one per row, for failure messages.
    std::string Dump() const {
        static const char* const kLevels[] = {"?", "CRITICAL", "ERROR", "WARNING", "INFO", "VERBOSE"};
        std::string out = "trace lines:\n";
        for (const auto& l : Lines()) {
            out += "  ";
            out += l.level < 6 ? kLevels[l.level] : "?";
            out += " " + l.file + " " + l.function + "(" + std::to_string(l.line) + ")";
            if (l.hasText) out += ": " + l.text;
            out += '\n';
        }
        return out;
    }

private:
    std::shared_ptr<platform::etw::Session> session_;
    std::shared_ptr<platform::etw::RecordingConsumer> recorder_;
};
