/* Counts the guest instructions that a program executes under qemu-user,
 * for comparing kernel sets of a cross-built benchmark where valgrind does
 * not run (aarch64 under emulation).  A TCG plugin: every translated block
 * gets an inline addition of its instruction count, and the total is
 * printed at exit.  Built for the host, by hand (Debian's qemu-user takes
 * plugins but ships no plugin header, so the few entry points used are
 * declared here):
 *
 *   gcc -O2 -shared -fPIC -o /tmp/qemu_insn_count.so tools/qemu_insn_count.c
 *   QEMU_LD_PREFIX=/usr/aarch64-linux-gnu VORELKAN_KERNEL_SET=neon \
 *     qemu-aarch64 -plugin /tmp/qemu_insn_count.so -d plugin build-a64/bench_dpid_native 1 1
 *
 * The count covers the whole program, its set-up included: the difference
 * between runs of 2 and 1 repetitions is what one call takes.  Counts only:
 * the time of an emulated instruction says little about a real core.  */
#include <inttypes.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

typedef uint64_t qemu_plugin_id_t;
struct qemu_plugin_tb;
typedef struct qemu_info_t qemu_info_t;
enum qemu_plugin_op { QEMU_PLUGIN_INLINE_ADD_U64 };

extern void qemu_plugin_register_vcpu_tb_trans_cb(qemu_plugin_id_t id,
                                                  void (*cb)(qemu_plugin_id_t, struct qemu_plugin_tb*));
extern size_t qemu_plugin_tb_n_insns(const struct qemu_plugin_tb* tb);
extern void qemu_plugin_register_vcpu_tb_exec_inline(struct qemu_plugin_tb* tb, enum qemu_plugin_op op,
                                                     void* ptr, uint64_t imm);
extern void qemu_plugin_register_atexit_cb(qemu_plugin_id_t id, void (*cb)(qemu_plugin_id_t, void*),
                                           void* userdata);
extern void qemu_plugin_outs(const char* string);

/* The plugin interface this was written against (qemu 7.2). */
__attribute__((visibility("default"))) int qemu_plugin_version = 1;

/* The programs measured run one thread, so one plain counter is exact. */
static uint64_t executed;

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb* tb) {
  (void)id;
  qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &executed,
                                           qemu_plugin_tb_n_insns(tb));
}

static void at_end(qemu_plugin_id_t id, void* userdata) {
  (void)id, (void)userdata;
  char line[64];
  snprintf(line, sizeof line, "instructions: %" PRIu64 "\n", executed);
  qemu_plugin_outs(line);
}

__attribute__((visibility("default"))) int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t* info,
                                                               int argc, char** argv) {
  (void)info, (void)argc, (void)argv;
  qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
  qemu_plugin_register_atexit_cb(id, at_end, 0);
  return 0;
}
