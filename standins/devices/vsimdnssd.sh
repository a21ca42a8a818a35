#!/bin/sh
# A stand-in for the DNS-SD command-line tool ("dns-sd"), as far as the
# monitor's child engine uses it, writing the tool's line forms (a shell
# script, so that it answers as fast as the tool itself):
#   -B _scanner._tcp        the lines of the file $VELLUM_DNSSD_LINES as they
#                           are appended (browse events written by the test)
#   -L NAME _scanner._tcp   "NAME._scanner._tcp.local. can be reached at
#                           $VELLUM_DNSSD_HOST.:$VELLUM_DNSSD_PORT (interface N)"
#   -Q HOST A               an address answer with $VELLUM_DNSSD_ADDRESS
#   -Q NAME TXT             a TXT answer: the strings of $VELLUM_DNSSD_TXT
#                           (separated by "|") and "sn=" the instance's name,
#                           as "bytes:" in hex
# N is $VELLUM_DNSSD_IFINDEX. The service lookup of the instance that
# $VELLUM_DNSSD_SLOW names never answers (its reader's wait runs out).
stamp="12:00:00.000 "
index="${VELLUM_DNSSD_IFINDEX:-1}"
if [ "$1" = "-B" ]; then
    exec tail -n +1 -f "$VELLUM_DNSSD_LINES"
fi
if [ "$1" = "-L" ] && [ -n "$VELLUM_DNSSD_SLOW" ] && [ "$VELLUM_DNSSD_SLOW" = "$2" ]; then
    exec sleep 3600
fi
header="Timestamp     A/R    Flags if Name                          Type  Class   Rdata"
case "$1 $3" in
"-L _scanner._tcp")
    printf 'Lookup %s.%s.local\n' "$2" "$3"
    printf '%s %s._scanner._tcp.local. can be reached at %s.:%s (interface %s)\n' "$stamp" "$2" "$VELLUM_DNSSD_HOST" "$VELLUM_DNSSD_PORT" "$index"
    ;;
"-Q A")
    printf '%s\n%s Add     2 %s %s. Addr   IN     %s\n' "$header" "$stamp" "$index" "$2" "$VELLUM_DNSSD_ADDRESS"
    ;;
"-Q TXT")
    # Built-ins only, written as they go, so that the answer is as quick as the tool's.
    printf '%s\n%s Add     2 %s %s. TXT    IN     bytes:' "$header" "$stamp" "$index" "$2"
    IFS='|'
    for s in $VELLUM_DNSSD_TXT "sn=${2%%.*}"; do
        printf ' %02X' "${#s}"
        rest="$s"
        while [ -n "$rest" ]; do
            tail="${rest#?}"
            printf ' %02X' "'${rest%"$tail"}"
            rest="$tail"
        done
    done
    unset IFS
    printf '\n'
    ;;
esac
exec sleep 3600
