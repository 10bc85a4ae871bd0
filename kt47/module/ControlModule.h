// The host-side object of one module on the bus. Each operation becomes one
// command frame that travels through the parent's Transfer; the parent hands
// the reply piece back through Receive.
#pragma once

#include <cstdint>

#include "kt47/module/ErrorKind.h"
#include "kt47/module/ModuleParams.h"

#if defined(__GNUC__)
#define CM_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define CM_PRINTF_FORMAT(fmt, args)
#endif

// Errors. Every operation returns 1 for success and 0 for failure.
// - A failure the host detects itself leaves its message in errorText (line
//   ends as quoted): a refused argument, a failed transfer through the parent,
//   a reply piece of the wrong length, an unexpected reply byte in Attach.
// - A failure that only the reply reports writes no text: a status byte other
//   than 0x64 (left in status), a bad checksum (status 0x7B), a reply byte
//   other than the one Close or Check wants. errorText keeps what an earlier
//   failure left there, or stays empty.
// - Nothing clears errorText: a success leaves the last failure's text.
// - errorKind says what kind of failure the text tells of (ErrorKind.h):
//   decide on it, never on the text.
// - A failure leaves id, byteValue and the caller's record as they were,
//   except for reply data copied from a whole piece with a good checksum
//   (also when its status byte refuses).
// - status after a piece: its status byte; CM_STATUS_BAD_CHECKSUM for a bad
//   checksum; CM_STATUS_NONE when no status byte can be trusted (an empty
//   piece, or a piece of the wrong length whose status place reads 0x64).
// A module without parent sends nothing: its operations succeed at once
// (Close and Check fail, since no reply confirms them; Attach with a null
// parent succeeds exactly when the channel is 0).
class ControlModule {
public:
    // Request and reply buffer size of a plain module.
    static constexpr std::uint16_t kBufferSize = 64;

    ControlModule();
    // Not virtual: module objects live with automatic lifetime and are never
    // deleted through a base pointer.
    ~ControlModule();
    ControlModule(const ControlModule&) = delete;
    ControlModule& operator=(const ControlModule&) = delete;

    // Virtual operations, in slot order. Each returns 1 for success, 0 for failure.

    // Takes this module's reply piece from the parent: a piece whose length is
    // not expectedReplyLength fails with "Rx data size mismatch %d %d\r\n"
    // (expected, received) and copies nothing.
    virtual int Receive(const std::uint8_t* piece, std::uint16_t length);
    // Stores parent, channel and ID (kept also on failure), then sends OPEN.
    // "Unable to open ID=%d module\r\n" when the command fails (the cause, if
    // the parent gave one, stands in the parent's errorText), "Unexpected
    // return value\r\n" when the reply byte is not 0.
    virtual int Attach(ControlModule* parentModule, std::uint8_t channelByte, std::uint8_t moduleId);
    // A module without parent: sends nothing, always succeeds.
    virtual int Open(std::uint8_t moduleId);
    virtual int Close();
    // On success waits 1000 ms for the module to come back.
    virtual int Reset();
    virtual int Check();
    // "ID=255(CM_MASTER_ID) isn't permitted\r\n" for a low byte of 255, without
    // sending; on success id takes the new ID.
    virtual int SetId(std::int32_t newId);
    // The reply replaces id.
    virtual int GetId();
    virtual int ReadByte();
    virtual int WriteByte(std::uint8_t value);
    virtual int SetParams(const ModuleParams* params);
    virtual int GetParams(ModuleParams* params);
    // Builds the frame and hands it to the parent's Transfer. "ParentModule
    // transfer error!\r\n" when the parent fails it; "Command %d payload of
    // %d bytes exceeds the %d-byte request buffer\r\n" when it cannot be built
    // (nothing sent). Otherwise the result is status == 0x64; with sendNow 0
    // the frame is only queued and status is the previous exchange's.
    virtual int Command(std::uint8_t code, const void* payload, std::uint16_t payloadLength, void* target,
                        std::uint16_t replyLength, int sendNow);
    // A plain module relays nothing: returns 1.
    virtual int Transfer(ControlModule* module, std::uint8_t* frame, std::uint16_t frameLength,
                         std::uint16_t expectedLength, int sendNow);

    // Formats printf-style into errorText, replacing what stood there;
    // errorKind becomes Other.
    void SetError(const char* format, ...) CM_PRINTF_FORMAT(2, 3);
    // The same, with the kind of the failure: what the library itself writes.
    void SetError(ErrorKind kind, const char* format, ...) CM_PRINTF_FORMAT(3, 4);
    // Empties errorText and sets errorKind to None: for a caller about to
    // judge one operation by what it leaves (the library itself never does).
    void ForgetError() {
        errorText[0] = '\0';
        errorKind = ErrorKind::None;
    }

    std::uint8_t channel;
    std::uint8_t id;
    std::uint8_t status;
    std::uint8_t byteValue;
    char errorText[256];
    // The kind of failure errorText tells of; it stands and changes with the
    // text (None until a text is written).
    ErrorKind errorKind;
    ControlModule* parent;
    std::uint8_t* txBuffer;
    std::uint8_t* rxBuffer;
    std::uint16_t expectedReplyLength;
    void* replyTarget;
    std::int32_t useChecksum;

protected:
    // Size of txBuffer and rxBuffer, so that no frame is built past their end.
    std::uint16_t bufferSize;
};
