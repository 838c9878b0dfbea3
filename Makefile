# Front door: make test | make tsan | make demo | make bench | make clang
# Each target installs what is missing (Debian, as root), configures and builds.

PACKAGES := build-essential cmake g++ make pkg-config git python3 \
            libgtest-dev libgmock-dev libbenchmark-dev \
            libssl-dev zlib1g-dev libsqlite3-dev tzdata \
            libpython3.11-testsuite \
            libldap-dev slapd ldap-utils \
            dnsmasq-base python3-dnslib libxml2-utils \
            libmail-dkim-perl libnet-dns-perl \
            gcc-mingw-w64-x86-64 \
            libpq-dev postgresql \
            python3-aiosmtpd dovecot-core dovecot-imapd dovecot-pop3d \
            openssl \
            postfix \
            python3-spf python3-yaml \
            srs libmail-srs-perl \
            libpcre2-dev python3-mpmath clamav-testfiles spamassassin \
            bogofilter ripmime spamc spamd \
            mpack sqlite3 \
            dovecot-sieve
# Peers and tools added by later work, one line each.
PACKAGES += clamav
PACKAGES += curl
PACKAGES += python3-flufl.bounce
PACKAGES += getmail6
PACKAGES += dovecot-lmtpd
JOBS ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: deps test tsan demo bench clean

deps:
	@missing=""; for p in $(PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections 2>/dev/null; \
	  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $$missing; \
	fi

build/test/CMakeCache.txt: | deps
	cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DMA_SANITIZE=ON -DMA_TESTS=ON

test: deps build/test/CMakeCache.txt
	cmake --build build/test -j $(JOBS)
	cd build/test && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# The concurrency tests again, built with ThreadSanitizer (only the programs
# that hold them are built; see MA_TSAN_TESTS in cmake/folders.cmake).
build/tsan/CMakeCache.txt: | deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DMA_TSAN=ON -DMA_TESTS=ON

tsan: deps build/tsan/CMakeCache.txt
	cmake --build build/tsan -j $(JOBS)
	cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --output-on-failure -L tsan -j $(JOBS)

# The test build again with clang (the tree stays buildable by it; not in CI).
CLANG_PACKAGES := clang libclang-rt-dev

.PHONY: clang clang-deps
clang-deps: deps
	@$(MAKE) --no-print-directory deps PACKAGES="$(CLANG_PACKAGES)"

build/clang/CMakeCache.txt: | clang-deps
	cmake -S . -B build/clang -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DMA_SANITIZE=ON -DMA_TESTS=ON

clang: clang-deps build/clang/CMakeCache.txt
	cmake --build build/clang -j $(JOBS)
	cd build/clang && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

demo: deps
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DMA_TESTS=OFF
	cmake --build build/release -j $(JOBS)
	./build/release/examples/demo
	./build/release/examples/comdemo
	./build/release/examples/sademo

bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DMA_TESTS=OFF -DMA_BENCH=ON
	cmake --build build/bench -j $(JOBS)
	@for b in build/bench/bench/*_bench; do echo "== $$b"; $$b --benchmark_min_time=0.2 || exit 1; done

clean:
	rm -rf build
