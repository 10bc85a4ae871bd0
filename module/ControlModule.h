// The host-side object of one module on the bus. Each operation becomes one
// command frame that travels through the parent's Transfer; the parent hands
// the reply piece back through Receive.
#pragma once

#include <cstdint>

#include "module/ModuleParams.h"

#if defined(__GNUC__)
#define CM_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define CM_PRINTF_FORMAT(fmt, args)
#endif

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
    virtual int Receive(const std::uint8_t* piece, std::uint16_t length);
    virtual int Attach(ControlModule* parentModule, std::uint8_t channelByte, std::uint8_t moduleId);
    virtual int Open(std::uint8_t moduleId);
    virtual int Close();
    virtual int Reset();
    virtual int Check();
    virtual int SetId(std::int32_t newId);
    virtual int GetId();
    virtual int ReadByte();
    virtual int WriteByte(std::uint8_t value);
    virtual int SetParams(const ModuleParams* params);
    virtual int GetParams(ModuleParams* params);
    virtual int Command(std::uint8_t code, const void* payload, std::uint16_t payloadLength, void* target,
                        std::uint16_t replyLength, int sendNow);
    virtual int Transfer(ControlModule* module, std::uint8_t* frame, std::uint16_t frameLength,
                         std::uint16_t expectedLength, int sendNow);

    // Formats printf-style into errorText, replacing what stood there.
    void SetError(const char* format, ...) CM_PRINTF_FORMAT(2, 3);

    std::uint8_t channel;
    std::uint8_t id;
    std::uint8_t status;
    std::uint8_t byteValue;
    char errorText[256];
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
