/* The D2XX driver functions that the master link calls, declared with the
 * driver's binary interface: handles are pointers, statuses and every DWORD
 * are 32-bit unsigned, and on Windows the functions are WINAPI (stdcall).
 * Each backend (FTDI's own library, libftdi, the simulated bus) implements
 * all of them. */
#ifndef KT47_D2XX_H
#define KT47_D2XX_H

#ifdef _WIN32
#define FT_API __stdcall
typedef unsigned long DWORD; /* as the Windows headers have it: 32 bits */
#else
#include <stdint.h>
#define FT_API
typedef uint32_t DWORD;
#endif

typedef void* FT_HANDLE;
typedef DWORD FT_STATUS;

#ifdef __cplusplus
static_assert(sizeof(DWORD) == 4, "DWORD is 32 bits on every platform");
#endif

#define FT_OK ((FT_STATUS)0)
#define FT_INVALID_HANDLE ((FT_STATUS)1)
#define FT_DEVICE_NOT_FOUND ((FT_STATUS)2)
#define FT_DEVICE_NOT_OPENED ((FT_STATUS)3)
#define FT_IO_ERROR ((FT_STATUS)4)
#define FT_INSUFFICIENT_RESOURCES ((FT_STATUS)5)
#define FT_INVALID_PARAMETER ((FT_STATUS)6)

#define FT_LIST_NUMBER_ONLY ((DWORD)0x80000000u)

#ifdef __cplusplus
extern "C" {
#endif

/* With FT_LIST_NUMBER_ONLY: arg1 points to a DWORD that receives the number
 * of attached devices; arg2 is unused. */
FT_STATUS FT_API FT_ListDevices(void* arg1, void* arg2, DWORD flags);
FT_STATUS FT_API FT_Open(int index, FT_HANDLE* handle);
FT_STATUS FT_API FT_SetTimeouts(FT_HANDLE handle, DWORD readTimeoutMs, DWORD writeTimeoutMs);
FT_STATUS FT_API FT_SetLatencyTimer(FT_HANDLE handle, unsigned char latencyMs);
/* Returns FT_OK when all bytes went out or the write timeout passed; *written
 * says how many did. */
FT_STATUS FT_API FT_Write(FT_HANDLE handle, void* buffer, DWORD count, DWORD* written);
/* Returns FT_OK when count bytes arrived or the read timeout passed; *received
 * says how many arrived. */
FT_STATUS FT_API FT_Read(FT_HANDLE handle, void* buffer, DWORD count, DWORD* received);
FT_STATUS FT_API FT_ResetPort(FT_HANDLE handle);
FT_STATUS FT_API FT_Close(FT_HANDLE handle);

#ifdef __cplusplus
}
#endif

#endif
