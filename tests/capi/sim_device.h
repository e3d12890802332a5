/* The simulated device for tests written in C: the device's side of the
 * line, on the calling thread's virtual clock. A C host drives it from
 * its own praxload_host callbacks, as it would drive a serial port. */
#ifndef PRAXLOAD_TESTS_CAPI_SIM_DEVICE_H
#define PRAXLOAD_TESTS_CAPI_SIM_DEVICE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct sim_device sim_device;

/* A device with a new (8N1) or old (7E1) bootloader that accepts any
 * download command and address range, acknowledges the erase after
 * erase_time_ms and commits the faults named in faults (the praxload
 * simulate --fault form, such as "nak-forever:1"; "" for none). NULL for
 * a fault list that does not parse. */
sim_device *sim_device_new(bool old_bootloader, const char *faults, uint32_t erase_time_ms);
void sim_device_free(sim_device *device);
/* Power cycle: back in boot mode, nothing flashed. */
void sim_device_reset(sim_device *device);

/* Bytes from the host; the virtual clock moves on as they cross. */
void sim_device_send(sim_device *device, const uint8_t *data, uint32_t count);
/* What reached the host, waiting up to timeout_ms of virtual time for
 * something to arrive; 0 if nothing did. */
int32_t sim_device_receive(sim_device *device, uint8_t *buffer, uint32_t max_count, uint32_t timeout_ms);
/* The host's line: the boot-mode text ("9600,8,N,1") or, for the
 * download line, the download baud-rate text ("57600"). */
void sim_device_set_boot_line(sim_device *device, const char *boot_mode_parameters);
void sim_device_set_download_line(sim_device *device, const char *baud_text);

/* Every byte of every acknowledged packet so far. */
size_t sim_device_flashed(const sim_device *device, const uint8_t **data);

/* The library's clock goes to this thread's virtual clock until
 * uninstalled; hook, if not NULL, runs inside each of the library's
 * sleeps on this thread, before the clock moves on. */
void sim_clock_install(void);
void sim_clock_uninstall(void);
void sim_clock_on_sleep(void (*hook)(void *arg), void *arg);
uint64_t sim_clock_now(void);

#ifdef __cplusplus
}
#endif

#endif
