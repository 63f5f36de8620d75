#pragma once
/* The board library's C interface: the twelve functions the program calls,
 * with the argument types it passes. The library is linked by name at load
 * time (libZenvar.so here, Zenvar.dll on Windows).
 *
 * Board index: unsigned 64-bit, widened by sign extension from a position
 * (see BoardIndex in binding.h). Results: unsigned 32-bit error codes, 0 for
 * success, unless noted. The transfer record is the system's OVERLAPPED on
 * Windows (platform/overlapped.h). On 32-bit Windows the functions are
 * __stdcall, exported and imported under their undecorated names. */
#include <stdint.h>

#include "platform/overlapped.h"

#if defined(_WIN32) && !defined(_WIN64)
#define ZENVAR_CALL __stdcall
#else
#define ZENVAR_CALL
#endif

#if defined(_WIN32)
#define ZENVAR_EXPORT __declspec(dllexport)
#else
#define ZENVAR_EXPORT __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Signed highest board index; below 0 means no board. */
ZENVAR_EXPORT int32_t ZENVAR_CALL BRD_GetHighestBoardIndex(void);
/* Writes the board's name (8-bit ANSI text, not terminated) into buffer;
 * *length goes in as the room and comes back as the byte count. */
ZENVAR_EXPORT uint32_t ZENVAR_CALL BRD_GetNameA(uint64_t board, uint32_t buffer_size, char* buffer,
                                               uint32_t* length);
ZENVAR_EXPORT uint32_t ZENVAR_CALL BRD_GetDeviceID(uint64_t board, uint32_t* device_id);
ZENVAR_EXPORT uint32_t ZENVAR_CALL BRD_Reset(uint64_t board);
ZENVAR_EXPORT uint32_t ZENVAR_CALL PIO_Out32(uint64_t board, uint32_t offset, uint32_t value);
/* The register's value, not a code. */
ZENVAR_EXPORT uint32_t ZENVAR_CALL PIO_In32(uint64_t board, uint32_t offset);
ZENVAR_EXPORT uint32_t ZENVAR_CALL ADC_SetRange1(uint64_t board, uint32_t channel_mask_low,
                                                uint32_t channel_mask_high, uint32_t range_code);
ZENVAR_EXPORT uint32_t ZENVAR_CALL ADC_SetRate(uint64_t board, uint32_t clock, double rate_hz);
ZENVAR_EXPORT uint32_t ZENVAR_CALL PIO_PollForIRQ(uint64_t board, uint32_t flags);
/* *handle receives the device handle that GetOverlappedResult waits with;
 * the program never closes it. */
ZENVAR_EXPORT uint32_t ZENVAR_CALL PIO_GetDeviceHandle(uint64_t board, uintptr_t* handle);
/* Queues one transfer of size bytes into buffer. 0 or 997 (ERROR_IO_PENDING):
 * queued; it ends by completing *overlapped and signalling its event. The
 * buffer and the record must stay alive until then. */
ZENVAR_EXPORT uint32_t ZENVAR_CALL PIO_DMAPiongIn(uint64_t board, void* buffer, uint32_t size,
                                                 PlatformOverlapped* overlapped);
/* A DMA command: 0x10 stops DMA and ends every outstanding transfer, 0x11
 * starts it. command is writable and receives the reply; *length goes in as
 * command_length and comes back as the reply's length. */
ZENVAR_EXPORT uint32_t ZENVAR_CALL PIO_DMAPiongControl(uint64_t board, char* command,
                                                      uint32_t command_length, uint32_t* length);

#ifdef __cplusplus
}
#endif
