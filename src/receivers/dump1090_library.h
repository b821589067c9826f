/* The five entry points of the optional decoder library "libdump1090.so".
 *
 * The library is an outside component loaded at run time. The station relies
 * only on these: initialize and start return 0 on success, and the callback
 * is called with one Mode S message (7 or 14 bytes) at a time from within
 * dump1090_read, on the thread that calls it. Plain C, so that a library in
 * any language can provide it. */
#ifndef ZF_RECEIVERS_DUMP1090_LIBRARY_H
#define ZF_RECEIVERS_DUMP1090_LIBRARY_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*dump1090_callback_t)(void* context, const unsigned char* message, int length);

typedef int (*dump1090_initialize_t)(int argc, char** argv);
typedef int (*dump1090_setCallback_t)(dump1090_callback_t callback, void* context);
typedef int (*dump1090_start_t)(int flags);
typedef int (*dump1090_read_t)(void);
typedef int (*dump1090_stop_t)(void);

int dump1090_initialize(int argc, char** argv);
int dump1090_setCallback(dump1090_callback_t callback, void* context);
int dump1090_start(int flags);
int dump1090_read(void);
int dump1090_stop(void);

#ifdef __cplusplus
}
#endif

#endif
