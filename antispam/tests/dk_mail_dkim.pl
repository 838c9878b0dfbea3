#!/usr/bin/perl
# DomainKeys with Mail::DKIM, the independent side of the DomainKeys tests.
# Usage: dk_mail_dkim.pl JOBFILE [DNSPORT]
# Each line of JOBFILE is one job, fields separated by TAB:
#   sign   KEYFILE SELECTOR DOMAIN METHOD HEADERS MESSAGE OUT
#          OUT gets the message with Mail::DKIM's DomainKey-Signature on top
#          (HEADERS "-" for no h= list)
#   canon  KEYFILE SELECTOR DOMAIN METHOD HEADERS MESSAGE OUT
#          OUT gets the canonical text Mail::DKIM signs
#   verify MESSAGE OUT
#          OUT gets the verifier's result ("pass", "fail", ...) and its
#          detail; key records come from the DNS server on 127.0.0.1:DNSPORT
# Messages are read as bytes; bare LF line ends become CRLF.
use strict;
use warnings;
use Mail::DKIM::Signer;
use Mail::DKIM::Verifier;
use Mail::DKIM::DkSignature;
use Mail::DKIM::DNS;
use Net::DNS::Resolver;

sub slurp {
    my ($name) = @_;
    open( my $fh, '<:raw', $name ) or die "open $name: $!";
    local $/;
    my $text = <$fh>;
    close $fh;
    $text =~ s/(?<!\015)\012/\015\012/g;
    return $text;
}

sub spew {
    my ( $name, $text ) = @_;
    open( my $out, '>:raw', $name ) or die "open $name: $!";
    print $out $text;
    close $out or die "write $name: $!";
}

my ( $jobfile, $port ) = @ARGV;
die "usage: $0 JOBFILE [DNSPORT]\n" unless defined $jobfile;
if ( defined $port ) {
    my $res = Net::DNS::Resolver->new(
        nameservers => ['127.0.0.1'],
        port        => $port,
        recurse     => 1,
        udp_timeout => 5,
        retry       => 2,
    );
    Mail::DKIM::DNS::resolver($res);
}

open( my $jobs, '<', $jobfile ) or die "open $jobfile: $!";
while ( my $line = <$jobs> ) {
    chomp $line;
    next if $line eq '';
    my ( $mode, @f ) = split /\t/, $line;
    if ( $mode eq 'sign' || $mode eq 'canon' ) {
        my ( $keyfile, $selector, $domain, $method, $headers, $msgfile, $outfile ) = @f;
        my $canon = '';
        open( my $cfh, '>', \$canon ) or die;
        my $signer = Mail::DKIM::Signer->new(
            KeyFile                => $keyfile,
            Debug_Canonicalization => $cfh,
            Policy                 => sub {
                my $s = shift;
                $s->add_signature(
                    Mail::DKIM::DkSignature->new(
                        Algorithm => 'rsa-sha1',
                        Method    => $method,
                        Domain    => $domain,
                        Selector  => $selector,
                        ( $headers ne '-' ? ( Headers => $headers ) : () ),
                    )
                );
                return;
            },
        );
        my $text = slurp($msgfile);
        $signer->PRINT($text);
        $signer->CLOSE;
        close $cfh;
        spew( $outfile,
            $mode eq 'canon'
            ? $canon
            : $signer->signature->as_string . "\015\012" . $text );
    }
    elsif ( $mode eq 'verify' ) {
        my ( $msgfile, $outfile ) = @f;
        my $v = Mail::DKIM::Verifier->new;
        $v->PRINT( slurp($msgfile) );
        $v->CLOSE;
        spew( $outfile, $v->result . "\n" . ( $v->result_detail // '' ) . "\n" );
    }
    else {
        die "unknown job $mode";
    }
}
