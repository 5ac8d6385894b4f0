// Everyday programs run the same way in a plain local directory and in the mount: the store's
// tree, and a fresh mount's, must then hold what the local directory holds. Exit statuses are
// not compared: the mount refuses mode and time changes, which several of these programs try.
// A row whose programs are missing here is skipped.
#include <sys/mount.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "e2e/differential.hpp"
#include "e2e/mount_fixture.hpp"

namespace vorn::e2e {
namespace {

struct Row {
  const char* name;
  std::vector<const char*> programs;
  // Runs in the row's directory; $SCRATCH is a local directory of the side's own, and $SRC a
  // small tree in it that the prelude makes.
  const char* script;
};

// The source tree the rows copy from, the same bytes on both sides.
constexpr const char* kPrelude = R"(
mkdir -p "$SRC/d/e"
python3 - "$SRC" <<'P'
import sys
root = sys.argv[1]
def pattern(n, seed): return bytes((i * seed + i // 7) & 255 for i in range(n))
open(root + "/a.bin", "wb").write(pattern(300000, 3))
open(root + "/d/b.bin", "wb").write(pattern(70000, 5))
open(root + "/d/e/c.txt", "wb").write(b"small\n")
P
)";

const std::vector<Row> kRows = {
    // In place, changed in the middle, cut, grown; appends; then out of the mount, twice.
    {"rsync", {"rsync", "python3", "cmp"}, R"(
rsync -r --inplace "$SRC/" tree/
python3 - "$SRC" <<'P'
import sys
root = sys.argv[1]
b = bytearray(open(root + "/a.bin", "rb").read()); b[150000:150010] = b"X" * 10; b += b"tail" * 5000
open(root + "/a.bin", "wb").write(b)
b = open(root + "/d/b.bin", "rb").read(); open(root + "/d/b.bin", "wb").write(b[:30000])
P
rsync -r --inplace --no-whole-file "$SRC/" tree/
printf 'more\n' >> "$SRC/d/e/c.txt"
rsync -r --inplace --append "$SRC/" tree/
rsync -r --inplace --append-verify "$SRC/" tree/
rsync -r --inplace --size-only --out-format='%n' "$SRC/" tree/ > second-run.txt
rsync -a tree/ "$SCRATCH/out/"
rsync -a --out-format='%n' tree/ "$SCRATCH/out/" > out-second-run.txt
cmp -s "$SRC/a.bin" "$SCRATCH/out/a.bin" && echo same >> out-second-run.txt
)"},
    // Transactions from several processes, a writer killed inside its transaction, recovery.
    {"sqlite", {"sqlite3", "python3"}, R"(
sqlite3 t.db 'create table t(a integer primary key, b text);'
for p in 1 2 3; do
  sqlite3 t.db "begin; with recursive n(i) as (select 1 union all select i+1 from n where i<200)
    insert into t(b) select printf('p$p-%05d-%s', i, hex(zeroblob(150))) from n; commit;"
done
sqlite3 t.db "pragma journal_mode=truncate; begin; delete from t where a % 3 = 0; commit;" > /dev/null
python3 - <<'P'
import os, signal, sqlite3
pid = os.fork()
if pid == 0:
    c = sqlite3.connect("t.db", isolation_level=None)
    c.execute("pragma cache_size=5")
    c.execute("begin")
    c.execute("update t set b = b || b")
    os.kill(os.getpid(), signal.SIGKILL)
os.waitpid(pid, 0)
P
sqlite3 t.db 'pragma integrity_check; select count(*), sum(length(b)) from t;' > result.txt
sqlite3 t.db 'vacuum;'
sqlite3 t.db "vacuum into 'copy.db'"
sqlite3 copy.db 'pragma integrity_check; select count(*), sum(length(b)) from t;' >> result.txt
)"},
    // A writer keeps its appending descriptor while its file is renamed away, or copied and
    // cut, and starts programs meanwhile (its descriptors are closed on exec).
    {"log_rotation", {"python3", "cp", "truncate"}, R"(
python3 - <<'P'
import os
fd = os.open("app.log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
for i in range(100): os.write(fd, b"before %d\n" % i)
os.fsync(fd)
os.rename("app.log", "app.log.1")
new = os.open("app.log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
for i in range(50):
    os.write(fd, b"late %d\n" % i)
    os.write(new, b"new %d\n" % i)
    if i == 20: os.fsync(fd)
    if i == 30: os.stat("app.log"); os.listdir(".")
os.close(new)
for i in range(10): os.write(fd, b"after %d\n" % i)
os.close(fd)
fd = os.open("ct.log", os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
for i in range(100): os.write(fd, b"old %d\n" % i)
os.system("cp ct.log ct.log.1 && truncate -s 0 ct.log")
for i in range(20): os.write(fd, b"new %d\n" % i)
os.system(": > ct.log")
for i in range(5): os.write(fd, b"newest %d\n" % i)
os.close(fd)
P
)"},
    {"coreutils", {"sort", "split", "tee", "shred", "mktemp", "flock", "tar", "python3"}, R"(
seq 1 20000 | awk '{print ($1*7919)%20011}' > nums.txt
sort -n -o nums.txt nums.txt
split -l 3000 nums.txt part_
seq 1 5 | tee -a tee.log > /dev/null; seq 6 9 | tee -a tee.log > /dev/null
cp "$SRC/a.bin" copied.bin
cp copied.bin copied-again.bin
head -c 100000 "$SRC/a.bin" > shred-me; shred -u shred-me
m=$(mktemp -p . tmp.XXXXXX) && echo data > "$m" && mv "$m" from-mktemp
flock lock.file -c 'echo locked > lock.out'
tar --mtime=@0 --owner=0 --group=0 -cf archive.tar -C "$SRC" a.bin
tar --mtime=@0 --owner=0 --group=0 -rf archive.tar -C "$SRC" d/e/c.txt
tar --mtime=@0 --owner=0 --group=0 -rf archive.tar -C "$SRC" d/b.bin
tar -tf archive.tar > archive.list
python3 - <<'P'
import zipfile
def add(mode, name, data):
    with zipfile.ZipFile("z.zip", mode) as z: z.writestr(zipfile.ZipInfo(name, (2020, 1, 1, 0, 0, 0)), data)
add("w", "a.txt", "A" * 5000)
add("a", "b.txt", "B" * 7000)
add("a", "c.txt", "C" * 100)
with zipfile.ZipFile("z.zip") as z: open("z.list", "w").write("%s %s\n" % (z.namelist(), z.testzip()))
P
)"},
};

class ProgramsTest : public MountedProgramTest {
 protected:
  bool installed(const Row& row) {
    for (const char* program : row.programs) {
      if (shell(std::string("command -v ") + program + " >/dev/null").status != 0) return false;
    }
    return true;
  }

  // Runs the row's script in `where`; the time limit only keeps a hung program from hanging
  // the test.
  void run_row(const Row& row, const std::string& where, const std::string& scratch) {
    const Shell ran = shell("export SCRATCH='" + scratch + "' SRC='" + scratch + "/src'; mkdir -p \"$SCRATCH\" && " +
                            "cd '" + where + "' && mkdir tree && timeout 300 sh -c '" + escaped(kPrelude) +
                            "' && timeout 300 sh -c '" + escaped(row.script) + "' 2>&1; echo \"status $?\"");
    EXPECT_EQ(ran.out.find("status 124"), std::string::npos) << row.name << " hung: " << ran.out;
  }

  static std::string escaped(const char* script) {
    std::string out;
    for (const char* c = script; *c; ++c) out += *c == '\'' ? std::string("'\\''") : std::string(1, *c);
    return out;
  }
};

TEST_F(ProgramsTest, LeaveTheStoreAsTheyLeaveALocalDirectory) {
  if (shell("command -v python3 >/dev/null").status != 0) GTEST_SKIP() << "python3 is not installed";
  std::vector<const Row*> ran;
  for (const Row& row : kRows) {
    if (!installed(row)) continue;
    const std::string local = dir + "/local-" + row.name;
    ASSERT_EQ(::mkdir(local.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path(row.name).c_str(), 0755), 0);
    run_row(row, local, dir + "/scratch-local-" + row.name);
    run_row(row, path(row.name), dir + "/scratch-mount-" + row.name);
    const auto model = differential::snapshot_of(local);
    EXPECT_EQ(differential::first_difference(model, differential::snapshot_of_store(*emu, std::string("/") + row.name)),
              std::nullopt)
        << row.name << ", in the store";
    ran.push_back(&row);
  }
  if (ran.empty()) GTEST_SKIP() << "none of the programs is installed";

  ::umount2(mnt.c_str(), MNT_DETACH);
  if (program) program->wait_exit(std::chrono::seconds(60));
  program = mount();
  for (const Row* row : ran) {
    EXPECT_EQ(differential::first_difference(differential::snapshot_of(dir + "/local-" + row->name),
                                             differential::snapshot_of(path(row->name))),
              std::nullopt)
        << row->name << ", through a fresh mount";
  }
}

}  // namespace
}  // namespace vorn::e2e
