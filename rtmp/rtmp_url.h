#pragma once
// RTMP URL tests and splits, and the fields of the first byte of an FLV audio tag body.
// An RTMP URL is scheme ("rtmp://" or "rtmps://"), host[:port], "/", application, "/", stream
// (the stream may carry "?" and parameters); a tcUrl is the same without "/" and stream.
#include <cstdint>
#include <string>

// True when the URL has a scheme and two further "/" (the stream may be empty).
bool valid_rtmp_url(const std::string& url);
// True when the tcUrl has a scheme and a "/" after the host.
bool valid_rtmp_tcurl(const std::string& tcurl);
// Splits a stream URL at the "/" after the application: tcurl keeps the scheme, stream keeps its
// parameters and any further "/". On false neither output changes.
bool parse_rtmp_url(const std::string& url, std::string& tcurl, std::string& stream);
// Splits a stream URL into host[:port], application and the rest (stream with parameters). rest
// starts as a copy of url and loses what was split off; host and app are set as they are found,
// so a false result may leave host set.
bool parse_rtmp_url(const std::string& url, std::string& host, std::string& app, std::string& rest);
// Cuts "?params" off a stream name. Without "?" both stay as they are.
void parse_rtmp_param(std::string& name, std::string& params);

// First byte of an FLV audio tag body.
int get_sound_format(char byte);  // bits 7-4: SoundFormat (10 is AAC)
int get_sound_rate(char byte);    // bits 3-2: 5512, 11025, 22050 or 44100 Hz
int get_sound_size(char byte);    // bit 1: 16 or 8 bits per sample
int get_sound_type(char byte);    // bit 0: 2 or 1 channels

// A private heap copy of a string's bytes for the codec configuration parsers, which work on raw
// pointers. data() is null and size() 0 when the copy could not be allocated.
class AutoBuffer {
public:
    explicit AutoBuffer(const std::string& text);
    virtual ~AutoBuffer();
    AutoBuffer(const AutoBuffer&) = delete;
    AutoBuffer& operator=(const AutoBuffer&) = delete;

    uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }

private:
    uint8_t* data_ = nullptr;
    uint32_t size_ = 0;
};
