# make test  - install what is missing, build (the benchmarks too), make the
#              Debian package (whose test checks its hardening), run every test
# make bench - build the benchmarks
# make run   - build agentrun, the catalogues and the progress-bar library it
#              loads (no test, no benchmark) and start it in the foreground on
#              port 6543 (PORT=...), its drives mapped into ./run, only this
#              machine allowed to connect (Ctrl-C stops it)
# make deb   - build what the package holds (no test, no benchmark) with
#              Debian's hardening flags, in build-deb, and make the Debian
#              package build-deb/kve-agent_<version>_<arch>.deb
# make fuzz  - build the libFuzzer harnesses with clang and run each briefly
#              (FUZZ_SECONDS, default 10)
# make tsan  - build with ThreadSanitizer (build-tsan) and run the platform,
#              comm, package and agent tests; any report, from a test or from
#              a program a test runs, fails it
# SANITIZE=1 builds with AddressSanitizer and UndefinedBehaviorSanitizer.
# WERROR=1 makes warnings errors (CI does; warnings are on either way).
SANITIZE ?= 0
PORT ?= 6543
WERROR ?= 0
JOBS ?= $(shell nproc)
ifeq ($(WERROR),1)
WERROR_FLAG := -DKVE_WERROR=ON
else
WERROR_FLAG := -DKVE_WERROR=OFF
endif
CMAKE_FLAGS += $(WERROR_FLAG)
ifeq ($(SANITIZE),1)
BUILD ?= build-asan
CMAKE_FLAGS += -DKVE_SANITIZE=ON
else
BUILD ?= build
endif

.PHONY: all deps configure build test bench fuzz tsan run deb clean

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The benchmarks are built (never run) with the tests, so that they cannot rot.
test: build deb
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks

fuzz: deps
	@CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKVE_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo $(WERROR_FLAG) >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers
	@scripts/run-fuzzers build-fuzz

# Reports go to files (every process, the agents the tests start included),
# which must stay empty; suppressions are for glibc internals only. Both lie
# where every user reaches them (scripts/run-tsan); the reports are left in
# build-tsan/reports.
tsan: deps deb
	@cmake -S . -B build-tsan -DKVE_TSAN=ON $(WERROR_FLAG) >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@scripts/run-tsan build-tsan $(JOBS)

# The agent's C: drive, registry and TEMP live in ./run, and a stop-and-shut-down
# request only prints what it would have done. A new configuration file lets
# only this machine connect (scripts/run-config); an existing one is kept.
# Programs that a peer runs are not confined to ./run: they run as the user
# who typed `make run`.
# Only what the running agent needs is built: agentrun, its catalogues and
# the progress-bar library it loads while a package arrives.
RUN_DIR := $(CURDIR)/run
run: configure
	@cmake --build $(BUILD) -j $(JOBS) --target agentrun catalogues gaugebar
	@mkdir -p $(RUN_DIR)/c/etc
	@scripts/run-config $(RUN_DIR)/c/etc/kveagent.cfg
	@cp $(BUILD)/bin/agtmsg.cat $(BUILD)/bin/remmsg.cat $(BUILD)/bin/remhmsg.cat $(RUN_DIR)/c/etc/
	@cd $(RUN_DIR) && env -u TEMP \
	  KVE_DRIVE_C=$(RUN_DIR)/c KVE_CURRENT_DRIVE=C \
	  KVE_REGISTRY=$(RUN_DIR)/registry.db KVE_EVENTLOG_FILE=$(RUN_DIR)/eventlog.txt \
	  KVE_SHUTDOWN_COMMAND="/bin/echo make-run: the agent asked to shut the machine down" \
	  KVE_REBOOT_COMMAND="/bin/echo make-run: the agent asked to restart the machine" \
	  $(abspath $(BUILD))/bin/agentrun -p $(PORT)

# The package is made from the install rules (cmake/KvePackage.cmake); only
# what it holds is built (install_contents), no test or benchmark. It is
# built as Debian builds its packages, with dpkg-buildflags' flags (stack
# protector, _FORTIFY_SOURCE=2, format checks, RELRO) and BIND_NOW, in a
# build folder of its own: the test and sanitizer builds keep theirs.
DEB_BUILD := build-deb
DEB_FLAG = $(shell dpkg-buildflags --get $(1))
deb: deps
	@cmake -S . -B $(DEB_BUILD) $(WERROR_FLAG) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_FLAGS="$(call DEB_FLAG,CPPFLAGS) $(call DEB_FLAG,CFLAGS)" \
	  -DCMAKE_CXX_FLAGS="$(call DEB_FLAG,CPPFLAGS) $(call DEB_FLAG,CXXFLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="$(call DEB_FLAG,LDFLAGS) -Wl,-z,now" \
	  -DCMAKE_SHARED_LINKER_FLAGS="$(call DEB_FLAG,LDFLAGS) -Wl,-z,now" \
	  -DCMAKE_MODULE_LINKER_FLAGS="$(call DEB_FLAG,LDFLAGS) -Wl,-z,now" >/dev/null
	@cmake --build $(DEB_BUILD) -j $(JOBS) --target install_contents
	@cd $(DEB_BUILD) && cpack --config KvePackageConfig.cmake >/dev/null
	@ls $(DEB_BUILD)/kve-agent_*.deb

clean:
	rm -rf build build-asan build-deb build-fuzz build-tsan
